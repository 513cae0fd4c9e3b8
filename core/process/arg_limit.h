// How long one argument of a program may be.
//
// The kernel refuses to start a program (E2BIG, "Argument list too long")
// when one of its arguments, or one "NAME=value" entry of its environment,
// holds more than `kMaxArgBytes` bytes with its terminating NUL (Linux's
// MAX_ARG_STRLEN, 32 pages of 4 KiB), however small the rest is. A text of a
// user's (a prompt, instructions) can be that long: whoever builds a command
// line from one asks `fits_in_argument` and passes a longer text another way.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::process {

inline constexpr std::size_t kMaxArgBytes = 131072;

// The most bytes of text one argument may hold (its NUL takes the last).
inline constexpr std::size_t kMaxArgText = kMaxArgBytes - 1;

// Whether `text` can be one argument, or one whole "NAME=value" entry.
constexpr bool fits_in_argument(std::string_view text) { return text.size() <= kMaxArgText; }

}  // namespace kelvo::process
