// Reading JSON lines that other programs wrote, without losing a message
// to a flaw in its text.
//
// An agent program may write a line that is JSON in shape but not text a
// strict parser takes: raw bytes that are not UTF-8, a string escape of a
// lone surrogate ("\ud83d", well-formed JSON but no Unicode character), or
// a raw control byte inside a string. `lenient_text` mends those and only
// those, so that the line parses and its message is kept:
//
//   - each maximal ill-formed UTF-8 subpart becomes U+FFFD (as lossy_utf8);
//   - a "\uXXXX" escape of a surrogate that is not half of a pair becomes
//     "\ufffd"; a pair stays as written;
//   - a byte below 0x20 inside a string becomes its "\u00XX" escape, so
//     the character is kept.
//
// Everything else, broken structure included, is left for the parser to
// refuse. Text that needs no mending comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::json {

std::string lenient_text(std::string_view line);

}  // namespace kelvo::json
