/*
 * Checks that toml_line_string writes any of the sample values as a one-line quoted string, and
 * that the TOML parser reads the same value back.
 */
#include "config/toml_line_string.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace kelvo::config {
namespace {

TEST(TomlLineString, EscapesTheJsonWayAndDelAndReadsBackExactly) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"pnpm dev --port $KELVO_PORT", "\"pnpm dev --port $KELVO_PORT\""},
      {"echo \"hi\"; sleep 30", "\"echo \\\"hi\\\"; sleep 30\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\b\f\x01\x1f", 4), "\"\\b\\f\\u0001\\u001f\""},
      {"del\x7f", "\"del\\u007f\""},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    const std::string written = toml_line_string(c.value);
    EXPECT_EQ(written, c.written) << c.value;
    // A raw line feed would end the statement, so it may appear only as an escape.
    EXPECT_EQ(written.find('\n'), std::string::npos);
    auto doc = toml::parse("v = " + written + "\n");
    EXPECT_EQ(doc["v"].value<std::string>().value_or("<none>"), c.value) << written;
  }
}

}  // namespace
}  // namespace kelvo::config
