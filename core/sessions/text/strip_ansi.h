// Removes terminal escape sequences from program output so that it can be
// searched for prompts and shown as plain text.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::sessions {

// Drops carriage returns and escape sequences:
//  - ESC [ ... final (final byte 0x40..0x7E) is removed; when the final byte
//    is 'C' (cursor forward), 'G' (cursor to column), or 'H' or 'f' (cursor
//    to row and column) one space stands in for it, so words moved apart on
//    screen stay apart;
//  - ESC ] ... BEL is removed up to and including the BEL (a terminating
//    ESC and backslash is not recognised);
//  - any other ESC is dropped alone.
// An unfinished sequence at the end drops the rest of the text. Every other
// character, control characters included, is kept.
std::string strip_ansi(std::string_view text);

}  // namespace kelvo::sessions
