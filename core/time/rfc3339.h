// The one reader and writer of RFC 3339 timestamps
// ("2024-05-01T10:00:00.123Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// Milliseconds since the Unix epoch (fractions below a millisecond are
// floored), or none when `text` is not one whole RFC 3339 date-time with a
// "Z" or numeric offset. 't' and 'z' are accepted as 'T' and 'Z'.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// `t` in UTC with six fraction digits (microseconds, floored) and "Z",
// e.g. "2024-05-01T10:00:00.123456Z".
std::string format_rfc3339_us(std::chrono::system_clock::time_point t);

}  // namespace kelvo
