#include "core/time/rfc3339.h"

#include <date/date.h>

#include <chrono>
#include <sstream>
#include <string>

namespace kelvo {

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  // The date library takes neither lower-case separators nor "Z" for %Ez.
  std::string s(text);
  if (s.size() < 20) return std::nullopt;
  if (s[10] == 't') s[10] = 'T';
  if (s.back() == 'z' || s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  // Parse at nanosecond precision: more fraction digits than the target
  // precision would otherwise be misread.
  std::istringstream in(s);
  date::sys_time<std::chrono::nanoseconds> t;
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::string format_rfc3339_us(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::microseconds>(t));
}

}  // namespace kelvo
