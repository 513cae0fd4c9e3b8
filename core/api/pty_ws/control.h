// The control message a terminal client may send as a text frame. Any text
// frame that is not exactly such a message is typed into the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::api::pty_ws {

struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// A resize when `text` is one JSON value (blanks around it allowed) of one
// of two forms:
// - an object with `type` "resize" and integer `cols` and `rows` from 0 to
//   65535, each key exactly once, in any order, other keys ignored;
// - the array ["resize", cols, rows].
// Nothing for anything else (fractions, exponents, negative or larger
// numbers, numbers as strings, another type, a missing or repeated key).
std::optional<Resize> parse_control(std::string_view text);

}  // namespace kelvo::api::pty_ws
