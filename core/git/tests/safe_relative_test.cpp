/*
 * Checks which relative paths safe_relative lets through and the exact error text for those it
 * refuses. Accepted paths must come back byte for byte, so nothing is normalised on the way. The
 * last test covers quote_debug, whose escaping the refusal messages show.
 */
#include "core/git/safe_relative.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::git {
namespace {

TEST(SafeRelative, AcceptsPlainRelativePathsUnchanged) {
  // Only a whole ".." component counts as a parent, so "..." and "a..b/c" pass. A "." is accepted
  // in the middle but refused in front.
  for (std::string path : {"a/b", "a//b/", "a/./b", "...", "a\\b", "", "src/.hidden", "a..b/c"}) {
    auto r = safe_relative(path);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->string(), path);
  }
}

TEST(SafeRelative, RefusesRootsDotsAndParents) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc", R"(invalid path "/etc")"},
      {"\\x", R"(invalid path "\\x")"},
      {".", R"(invalid path ".")"},
      {"./a", R"(invalid path "./a")"},
      {"..", R"(invalid path "..")"},
      {"a/../b", R"(invalid path "a/../b")"},
      {"a/..", R"(invalid path "a/..")"},
      {"../x", R"(invalid path "../x")"},
      // The file system would read it as "src/a".
      {std::string("src/a\0b", 7), R"(invalid path "src/a\0b": it holds a NUL byte)"},
  };
  for (const auto& [path, message] : cases) {
    auto r = safe_relative(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(SafeRelative, QuotesTheRefusedPathWithEscapes) {
  EXPECT_EQ(safe_relative("../a\"b").error().message(), R"(invalid path "../a\"b")");
  // The length 12 keeps the bytes after the NUL, and the split literal stops "f" from joining the
  // hex escape.
  EXPECT_EQ(quote_debug(std::string("a\nb\rc\td\0e\x1b" "f\x7f", 12)),
            R"("a\nb\rc\td\0e\u{1b}f\u{7f}")");
  EXPECT_EQ(quote_debug("\xc2\x85 caf\xc3\xa9"), "\"\\u{85} caf\xc3\xa9\"");
}

}  // namespace
}  // namespace kelvo::git
