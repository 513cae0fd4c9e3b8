/*
 * Checks the timestamp reader against a table of accepted and refused texts, then the writer,
 * whose output is also fed back through the reader.
 */
#include "core/time/rfc3339.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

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
  // An empty optional in the table stands for text that must be refused as a whole.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(Rfc3339, FormatsMicrosecondsInUtcAndReadsBack) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{milliseconds(1714557600123) + nanoseconds(456789)},
       "2024-05-01T10:00:00.123456Z"},
      {system_clock::time_point{microseconds(-1)}, "1969-12-31T23:59:59.999999Z"},
  };
  // The last case tells flooring from truncation: one microsecond before the epoch must read back
  // as -1 ms, not 0. In the second, the extra 456789 ns make .123456789, which is cut to .123456.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_us(c.t), c.text);
    EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_us(c.t)),
              floor<milliseconds>(c.t).time_since_epoch().count())
        << c.text;
  }
}

}  // namespace
}  // namespace kelvo
