// Daily usage counters: how often a few features are used per UTC day, and
// nothing about what they were used on. Feature code calls `bump`; the
// account service later sends finished days (`pending`, `delete_day`) or
// lets old ones go (`prune`).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::usage {

// The only keys counted.
inline constexpr std::array<std::string_view, 10> kKeys = {
    "session_solo", "session_lead", "session_card", "team_created", "team_chat",
    "card_created", "card_started", "card_approved", "board_sync", "toml_edit",
};

// A counter stops here for its day; further uses are not counted.
inline constexpr std::int64_t kCap = 10000;

// Counts one use of `key` today (UTC). Never fails: a failure, an unknown
// key included, is only logged at debug level ("usage counter").
void bump(const db::Db& db, std::string_view key);

// Counts one use of `key` on `day`. Fails with "unknown usage key {key}"
// without touching the database for a key outside `kKeys`.
Result<void> bump_on(const db::Db& db, std::string_view day, std::string_view key);

// The UTC date of `ms` (Unix milliseconds) as YYYY-MM-DD; "1970-01-01" for
// an instant outside the years -9999 to 9999.
std::string day_of(std::int64_t ms);

struct DayCounts {
  std::string day;
  boost::json::object counts;  // key -> n, keys in ascending order
};

// The counters of every day before `today`, by ascending day.
Result<std::vector<DayCounts>> pending(const db::Db& db, std::string_view today);

Result<void> delete_day(const db::Db& db, std::string_view day);

// Drops the counters of days before the day seven days before `now_ms`.
Result<void> prune(const db::Db& db, std::int64_t now_ms);

}  // namespace kelvo::usage
