// Port leases: each session gets its own loopback ports from 41000..48999
// for the dev servers and tools it runs. A leased port is never offered
// again until released, even while nothing listens on it; a port some other
// program listens on is never offered either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::ports {

inline constexpr std::uint16_t kFirstPort = 41000;
inline constexpr std::uint16_t kEndPort = 49000;  // excluded
inline constexpr std::uint32_t kRangeSize = kEndPort - kFirstPort;

// Leases `n` ports for `session_id` (whose row must exist) and gives them
// in allocation order; the first is the session's main port. The walk
// starts at a point that moves every 7 ms and wraps around the range once.
// The leases are written in one transaction; when another allocation took
// one of the same ports meanwhile, the whole choice is made again once.
// Fails with "no free ports left in 41000..49000" (writing nothing).
Result<std::vector<std::uint16_t>> allocate(const db::Db& db, std::string_view session_id, std::size_t n);

// Drops every lease of `session_id`; none is no error.
Result<void> release(const db::Db& db, std::string_view session_id);

// KELVO_PORT for the first port, KELVO_PORT_1, KELVO_PORT_2, ... for the
// following ones; the values in decimal.
std::vector<std::pair<std::string, std::string>> env_pairs(const std::vector<std::uint16_t>& ports);

namespace detail {

// Whether a port can be bound and listened on at 127.0.0.1 right now.
using Probe = std::function<bool(std::uint16_t)>;
bool can_listen(std::uint16_t port);

// `allocate` with the clock reading and the bind test given.
Result<std::vector<std::uint16_t>> allocate_at(const db::Db& db, std::string_view session_id, std::size_t n,
                                               std::int64_t now_ms, const Probe& probe);

}  // namespace detail
}  // namespace kelvo::ports
