/*
 * Leases loopback ports to sessions, with the port_lease table as the shared record. A choice
 * reads the leased ports, tests free ones with the database unlocked, then records them in a
 * transaction. Since another allocation can step in between, the insert detects a taken port and
 * the choice is made once more.
 */
#include "core/ports/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_set>
#include <variant>

#include "core/time/clock.h"

namespace kelvo::ports {

namespace {

// Names both the stored label and the environment variable, so the two agree: position 0 is
// KELVO_PORT, position 1 is KELVO_PORT_1.
std::string label(std::size_t position) {
  return position == 0 ? "KELVO_PORT" : "KELVO_PORT_" + std::to_string(position);
}

// Kept apart from an Error because only this outcome is worth a second round.
struct Conflict {};

// One choice and its recording; `Conflict` when a chosen port was leased by
// someone else between the two.
Result<std::variant<std::vector<std::uint16_t>, Conflict>> attempt(const db::Db& db, std::string_view session_id,
                                                                   std::size_t n, std::int64_t now,
                                                                   const detail::Probe& probe) {
  using Out = std::variant<std::vector<std::uint16_t>, Conflict>;
  std::unordered_set<std::int64_t> leased;
  {
    auto conn = db.lock();
    if (!conn) return std::move(conn).error();
    auto rows = conn->query("SELECT port FROM port_lease", {}, [](const db::Row& r) { return r.int64(0); });
    if (!rows) return std::move(rows).error();
    leased.insert(rows->begin(), rows->end());
  }  // never bind-test with the database locked

  std::vector<std::uint16_t> found;
  // Adding the range size before the second remainder keeps the start non-negative for a negative
  // clock. For `now` 70007: 10001 % 8000 = 2001, so the walk starts at port 43001.
  std::uint32_t start = static_cast<std::uint32_t>(((now / 7) % kRangeSize + kRangeSize) % kRangeSize);
  for (std::uint32_t i = 0; i < kRangeSize && found.size() < n; ++i) {
    // Wraps at the end: from start 7999, the second step gives 8000 % 8000 = 0, port 41000.
    auto port = static_cast<std::uint16_t>(kFirstPort + (start + i) % kRangeSize);
    if (leased.count(port)) continue;
    if (probe(port)) found.push_back(port);
  }
  if (found.size() < n) {
    return Error::unavailable("no free ports left in " + std::to_string(kFirstPort) + ".." + std::to_string(kEndPort));
  }

  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto inserted = conn->execute(
        "INSERT INTO port_lease(port, session_id, label) VALUES (?1, ?2, ?3) ON CONFLICT(port) DO NOTHING",
        {db::Value(found[i]), db::Value(session_id), db::Value(label(i))});
    if (!inserted) return std::move(inserted).error();  // rolled back with `tx`
    // Zero rows means the port was leased since the read. Returning without a commit drops the
    // inserts already made.
    if (*inserted == 0) return Out(Conflict{});
  }
  if (auto c = tx->commit(); !c) return std::move(c).error();
  return Out(std::move(found));
}

}  // namespace

namespace detail {

bool can_listen(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is tried too, as a bind with SO_REUSEADDR alone may succeed beside another bound
  // socket. The port is given up again at once, so the answer holds only for this moment.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

Result<std::vector<std::uint16_t>> allocate_at(const db::Db& db, std::string_view session_id, std::size_t n,
                                               std::int64_t now, const Probe& probe) {
  // Asking for nothing succeeds without touching the database.
  if (n == 0) return std::vector<std::uint16_t>{};
  // Errors end the loop at once; only a conflict reaches the second round, which rereads the
  // leases and so skips the port just lost.
  for (int round = 0; round < 2; ++round) {
    auto r = attempt(db, session_id, n, now, probe);
    if (!r) return std::move(r).error();
    if (auto* ports = std::get_if<std::vector<std::uint16_t>>(&*r)) return std::move(*ports);
  }
  return Error::unavailable("another session leased the same ports at the same time; try again");
}

}  // namespace detail

Result<std::vector<std::uint16_t>> allocate(const db::Db& db, std::string_view session_id, std::size_t n) {
  return detail::allocate_at(db, session_id, n, now_ms(), detail::can_listen);
}

Result<void> release(const db::Db& db, std::string_view session_id) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto r = conn->execute("DELETE FROM port_lease WHERE session_id = ?1", {db::Value(session_id)});
  if (!r) return std::move(r).error();
  return ok();
}

std::vector<std::pair<std::string, std::string>> env_pairs(const std::vector<std::uint16_t>& ports) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(ports.size());
  // Names follow position, so callers must keep the allocation order.
  for (std::size_t i = 0; i < ports.size(); ++i) out.emplace_back(label(i), std::to_string(ports[i]));
  return out;
}

}  // namespace kelvo::ports
