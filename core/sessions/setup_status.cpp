/*
 * Reads a setup run's exit code from either of two places, a small file or the newest `setup`
 * event in the database, and turns a code into a status. Both readers give an empty value when
 * there is no usable code; only the database reader can also return an error.
 */
#include "core/sessions/setup_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/db/db.h"

namespace kelvo::sessions {

namespace {

// A decimal 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // `from_chars` takes a minus sign but not a plus, so "+7" is cut to "7" first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits, as in "12a", is refused, and so is a number out of range,
  // such as 3000000000.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> read_setup_exit(const std::string& file) {
  // Listing sessions reads one of these per session, so it is read with
  // plain system calls rather than through a stream.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal can interrupt the read before it gives any data; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    break;
  }
  ::close(fd);
  // What was read before a failure is dropped: the "12" of a "127" must not pass for a code.
  if (failed) return std::nullopt;
  return parse_i32(trim_white_space(text));
}

Result<std::optional<std::int64_t>> latest_setup_code(db::Conn& conn, std::string_view session_id) {
  using Code = std::optional<std::int64_t>;
  auto payload = conn.query_row(
      "SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'setup' "
      "ORDER BY ts DESC LIMIT 1",
      {db::Value(session_id)}, [](const db::Row& r) { return r.text(0); });
  if (!payload) return std::move(payload).error();
  if (!*payload) return Code();
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(**payload, ec);
  if (ec || !v.is_object()) return Code();
  const boost::json::value* code = v.get_object().if_contains("exit_code");
  if (code && code->is_int64()) return Code(code->get_int64());
  // The parser uses the unsigned kind only for numbers too large for a signed 64-bit one. The cast
  // wraps them: 18446744073709551615 becomes -1.
  if (code && code->is_uint64()) return Code(static_cast<std::int64_t>(code->get_uint64()));
  return Code();
}

// Only the low 32 bits count: 256 is `failed`, but 4294967296 has them all zero and is `done`.
types::SetupStatus setup_status_of(std::int64_t code) {
  return static_cast<std::int32_t>(code) == 0 ? types::SetupStatus::done : types::SetupStatus::failed;
}

}  // namespace kelvo::sessions
