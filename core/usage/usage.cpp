/*
 * Keeps one row per day and key in usage_count and turns instants into the day text those rows are
 * filed under. Bumps add to a row up to the cap, pending reads the rows of earlier days grouped by
 * day, and delete_day and prune remove them. Days are compared as text, which matches date order
 * for four-digit years because the fields are zero-padded, largest unit first.
 */
#include "core/usage/usage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/log/log.h"
#include "core/time/clock.h"

namespace kelvo::usage {

namespace {

constexpr std::int64_t kWeekMs = 7LL * 24 * 60 * 60 * 1000;

// Division rounding towards negative infinity, where C++ rounds towards zero: -1 / 1000 gives 0
// with a remainder, so the result becomes -1. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string day_of(std::int64_t ms) {
  using namespace std::chrono;
  std::int64_t days = floor_div(floor_div(ms, 1000), 86400);
  // Outside what a year_month_day can hold well before its limits.
  if (days < -4'000'000 || days > 4'000'000) return "1970-01-01";
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  // Still needed after the range check: year 10000 begins at day 2,932,897, well inside four
  // million.
  if (y < -9999 || y > 9999) return "1970-01-01";
  char buf[16];
  // The sign is printed apart so the year keeps four digits: year -5 gives "-0005", where %04d
  // alone would give "-005".
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", y < 0 ? "-" : "", y < 0 ? -y : y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

Result<void> bump_on(const db::Db& db, std::string_view day, std::string_view key) {
  // Checked before the lock, so an unknown key neither waits for the database nor creates a row.
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
    return Error("unknown usage key " + std::string(key));
  }
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // One statement, so concurrent bumps of one key each count.
  auto r = conn->execute(
      "INSERT INTO usage_count(day, key, n) VALUES (?1, ?2, 1) ON CONFLICT(day, key) DO UPDATE SET n = MIN(n + 1, "
      "?3)",
      {db::Value(day), db::Value(key), db::Value(kCap)});
  if (!r) return std::move(r).error();
  return ok();
}

void bump(const db::Db& db, std::string_view key) {
  auto r = bump_on(db, day_of(now_ms()), key);
  if (!r) log::debug("kelvo_core::usage", "usage counter", {{"error", r.error().message()}, {"key", key}});
}

Result<std::vector<DayCounts>> pending(const db::Db& db, std::string_view today) {
  struct Count {
    std::string day, key;
    std::int64_t n;
  };
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // The order by day is what the grouping below relies on, and the order by key sets the order in
  // which keys enter each object.
  auto rows = conn->query("SELECT day, key, n FROM usage_count WHERE day < ?1 ORDER BY day, key",
                          {db::Value(today)}, [](const db::Row& r) -> Result<Count> {
                            auto day = r.text(0);
                            if (!day) return std::move(day).error();
                            auto key = r.text(1);
                            if (!key) return std::move(key).error();
                            auto n = r.int64(2);
                            if (!n) return std::move(n).error();
                            return Count{std::move(*day), std::move(*key), *n};
                          });
  if (!rows) return std::move(rows).error();
  std::vector<DayCounts> out;
  for (auto& c : *rows) {
    // Comparing with the last group is enough, as rows of one day are adjacent.
    if (out.empty() || out.back().day != c.day) out.push_back(DayCounts{c.day, {}});
    out.back().counts[c.key] = c.n;
  }
  return out;
}

Result<void> delete_day(const db::Db& db, std::string_view day) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto r = conn->execute("DELETE FROM usage_count WHERE day = ?1", {db::Value(day)});
  if (!r) return std::move(r).error();
  return ok();
}

Result<void> prune(const db::Db& db, std::int64_t now_ms) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // The cut-off is a whole day and stays itself: at noon on 2025-03-10 it is 2025-03-03, so rows
  // up to 2025-03-02 go.
  auto r = conn->execute("DELETE FROM usage_count WHERE day < ?1", {db::Value(day_of(now_ms - kWeekMs))});
  if (!r) return std::move(r).error();
  return ok();
}

}  // namespace kelvo::usage
