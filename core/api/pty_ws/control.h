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

// Whether what a client sent holds a key the user pressed, rather than only
// what the client's terminal answers by itself: focus changes (ESC [ I,
// ESC [ O), mouse reports (ESC [ < ... M or m, ESC [ M and three bytes),
// the cursor position (ESC [ ... R), answers to queries (ESC [ ? ... and
// ESC [ > ... sequences, OSC and DCS strings). A program that turns on
// these reports gets them whenever the user moves the mouse over the
// terminal or the page gains focus: they answer nothing it asked the user.
bool has_user_keys(std::string_view data);

}  // namespace kelvo::api::pty_ws
