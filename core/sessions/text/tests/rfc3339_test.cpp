/*
 * Pins parse_rfc3339_ms with a table of timestamps and the epoch milliseconds, or no value,
 * expected for each.
 */
#include "core/sessions/text/rfc3339.h"

#include <gtest/gtest.h>

namespace kelvo::sessions {
namespace {

// 12:00 at +02:00 is 10:00 UTC, so that row shares the first row's value. Digits past the third do
// not count (.123456 gives 123), and times before 1970 are negative.
TEST(Rfc3339, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01T10:00:00.000Z", 1714557600000},
      {"2024-05-01T10:00:00.123456Z", 1714557600123},
      {"2024-05-01t10:00:00.5z", 1714557600500},
      {"2024-05-01T12:00:00+02:00", 1714557600000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace kelvo::sessions
