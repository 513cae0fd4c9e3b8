/*
 * Runs valid_branch_name over a table that sets accepted names beside refused ones, many of them
 * differing in one character.
 */
#include "core/git/branch_name.h"

#include <gtest/gtest.h>

namespace kelvo::git {
namespace {

TEST(ValidBranchName, Table) {
  // Position matters for some characters: a dot passes in "a.b" but not in "a." or ".a", and a
  // hyphen passes in "fix-login" but not at the front.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"kelvo/fix-login", true},
      {"main", true},
      {"feature/a.b/c-2", true},
      {"caf\xc3\xa9", true},
      {"", false},
      {"HEAD", false},
      {"@", false},
      {"-x", false},
      {"--upload-pack=touch", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a..b", false},
      {"a.", false},
      {"a/.hidden", false},
      {".a", false},
      {"a.lock", false},
      {"a.lock/b", false},
      {"a@{1}", false},
      {"a b", false},
      {"a\tb", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_branch_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace kelvo::git
