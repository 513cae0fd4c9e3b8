#include "core/api/pty_ws/control.h"

#include <gtest/gtest.h>

namespace kelvo::api::pty_ws {
namespace {

TEST(ParseControl, ResizesOnlyForExactControlMessages) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> size;
  };
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", std::pair{120, 40}},
      {"{\"type\":\"resize\",\"cols\":120,\"rows\":40}\n", std::pair{120, 40}},
      {"  {\"type\":\"resize\",\"cols\":120,\"rows\":40}  ", std::pair{120, 40}},
      {R"({"rows":40,"cols":120,"type":"resize","extra":1})", std::pair{120, 40}},
      {R"({"t\u0079pe":"resize","cols":1,"rows":2})", std::pair{1, 2}},
      {R"(["resize",120,40])", std::pair{120, 40}},
      {R"({"type":"resize","cols":0,"rows":65535})", std::pair{0, 65535}},
      // Everything else is typed into the terminal.
      {R"({"type":"resize","cols":70000,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":-1,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":80.0,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":8e1,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":"80","rows":40})", std::nullopt},
      {R"({"type":"Resize","cols":80,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":80})", std::nullopt},
      {R"({"cols":80,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":80,"rows":40,"cols":81})", std::nullopt},
      {R"({"type":"resize","type":"resize","cols":80,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":null,"rows":40})", std::nullopt},
      {R"({"type":"resize","cols":80,"rows":40} x)", std::nullopt},
      {R"({"type":"resize","cols":80,"rows":40}{})", std::nullopt},
      {R"(["resize",120])", std::nullopt},
      {R"(["resize",120,40,1])", std::nullopt},
      {R"(["other",120,40])", std::nullopt},
      {"null", std::nullopt},
      {"ls\r", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_control(c.text);
    ASSERT_EQ(r.has_value(), c.size.has_value());
    if (r) {
      EXPECT_EQ(r->cols, c.size->first);
      EXPECT_EQ(r->rows, c.size->second);
    }
  }
}

}  // namespace
}  // namespace kelvo::api::pty_ws
