/*
 * Feeds strip_ansi short byte strings and compares the exact text left over. The rows cover
 * sequences that vanish, sequences that leave a space, and input that ends in the middle of one.
 */
#include "core/sessions/text/strip_ansi.h"

#include <gtest/gtest.h>

namespace kelvo::sessions {
namespace {

struct Case {
  // Printed on failure, as the inputs hold raw control bytes.
  const char* name;
  std::string in;
  std::string out;
};

// In the "esc backslash" row the scan for BEL passes over that ending, so "hidden" is lost as
// well. With two ESCs in a row the first is dropped alone and the second opens the colour
// sequence. The bytes C2 9B are U+009B in UTF-8, which opens nothing here because only ESC does.
TEST(StripAnsi, Table) {
  const Case cases[] = {
      {"colour codes", "\x1b[32mok\x1b[0m", "ok"},
      {"cursor forward is a space", "one\x1b[5Ctwo", "one two"},
      {"cursor to column is a space", "one\x1b[12Gtwo", "one two"},
      {"cursor position is a space", "a\x1b[1;1Hb", "a b"},
      {"cursor home is a space", "a\x1b[Hb", "a b"},
      {"cursor position by its other final byte is a space", "a\x1b[3;7fb", "a b"},
      {"words drawn at positions stay apart", "\x1b[2;3HTrust\x1b[2;9Hthis\x1b[2;14Hfolder?",
       " Trust this folder?"},
      {"other cursor moves vanish", "a\x1b[2Ab\x1b[Kc", "abc"},
      {"osc ended by bel", "\x1b]0;title\x07text", "text"},
      {"osc ended by esc backslash runs to the next bel",
       "\x1b]0;title\x1b\\hidden\x07shown", "shown"},
      {"osc without end drops the rest", "keep\x1b]0;never ends", "keep"},
      {"other esc drops only itself", "\x1b(B", "(B"},
      {"trailing esc", "text\x1b", "text"},
      {"unfinished csi drops the tail", "text\x1b[3", "text"},
      {"carriage returns go, line feeds stay", "a\r\nb\rc", "a\nbc"},
      {"esc esc starts a new sequence", "\x1b\x1b[31mred", "red"},
      {"other controls stay", "a\tb\x07\x08", "a\tb\x07\x08"},
      {"c1 csi stays", "x\xc2\x9by", "x\xc2\x9by"},
      {"non-ascii inside and outside sequences", "\xc3\xa9\x1b[1m\xe2\x9c\x93", "\xc3\xa9\xe2\x9c\x93"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace kelvo::sessions
