#include "json/lenient.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

namespace kelvo::json {
namespace {

// What a strict parser makes of the mended text; "refused" when it still
// refuses it.
std::string parsed(std::string_view line) {
  boost::system::error_code ec;
  auto value = boost::json::parse(lenient_text(line), ec);
  return ec ? "refused" : boost::json::serialize(value);
}

TEST(LenientText, MendsTextFlawsAndKeepsTheMessage) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string line;
    std::string value;
  };
  const Case cases[] = {
      {R"({"id":"\ud83d","n":1})", R"({"id":")" + R + R"(","n":1})"},
      {R"(["\udc00x", "a\ud83d\u0041"])", R"([")" + R + R"(x",")" + "a" + R + R"(A"])"},
      {R"(["\uD83D\uDE00", "\ud83d\ud83d\ude00"])", R"([")" "\xF0\x9F\x98\x80" R"(",")" + R + "\xF0\x9F\x98\x80" + R"("])"},
      {"{\"m\":\"a\xff" "b\",\"k\xc3\":2}", R"({"m":"a)" + R + R"(b","k)" + R + R"(":2})"},
      {"[\"tab\there\x1b[0m\",\"\\\"q\\\\\"]", R"(["tab\there\u001b[0m","\"q\\"])"},
      {"{\"s\":\"\\ud83d\"", "refused"},  // cut short: structure stays the parser's
      {"{\"a\":1}\x01", "refused"},        // outside strings nothing is mended
      {R"({"ok":"\u00e9\n"})", R"({"ok":"é\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parsed(c.line), c.value);
  }
  const std::string clean = R"({"id":1,"method":"ping","params":{"s":"\ud83d\ude00 é"}})";
  EXPECT_EQ(lenient_text(clean), clean);
}

}  // namespace
}  // namespace kelvo::json
