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

// What the browser's terminal sends by itself (focus, mouse, answers to
// the program's queries) is no answer of the user's; any key is.
TEST(HasUserKeys, TerminalReportsAreNotKeys) {
  struct Case {
    std::string data;
    bool keys;
  };
  const Case cases[] = {
      {"1", true},
      {"\r", true},
      {"\x03", true},
      {"\x1b", true},                      // Esc alone
      {"\x1b[A", true},                    // an arrow
      {"\x1b[13u", true},                  // Enter in the kitty keyboard protocol
      {"\x1bx", true},                     // Alt-x
      {"\x1b[I", false},                   // focus in
      {"\x1b[O\x1b[I", false},             // focus out and in
      {"\x1b[<35;10;4M\x1b[<0;1;1m", false},  // mouse moved, released
      {"\x1b[M #!", false},                // X10 mouse
      {"\x1b[12;1R", false},               // cursor position
      {"\x1b[?1;2c\x1b[>0;276;0c", false},  // device attributes
      {"\x1b[?0u", false},                 // keyboard protocol flags
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", false},
      {"\x1b]10;rgb:ffff/ffff/ffff\x07", false},
      {"\x1bP>|xterm.js(5.5.0)\x1b\\", false},
      {"\x1b[I1", true},                   // a report, then a key
      {"\x1b[<35;10;4", true},             // cut short: sent as it is, taken for keys
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_user_keys(c.data), c.keys) << testing::PrintToString(c.data);
}

}  // namespace
}  // namespace kelvo::api::pty_ws
