#include "core/pty/lossy_utf8.h"

#include <gtest/gtest.h>

namespace kelvo::pty {
namespace {

TEST(LossyUtf8Test, ReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80x", R + "x"},                       // stray continuation byte
      {"\xA9\x82\xAC", R + R + R},              // three stray continuations
      {"a\xE2\x82", "a" + R},                   // truncated at the end: one U+FFFD
      {"\xE2\x82x", R + "x"},                   // truncated before ASCII
      {"\xC0\xAF", R + R},                      // overlong lead byte
      {"\xE0\x80\xAF", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF0\x9F\x98", R},                      // truncated four-byte form
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace kelvo::pty
