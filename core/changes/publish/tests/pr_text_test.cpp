/*
 * Pins the exact texts made for a pull request and the choice of address from the command's
 * output. Whole strings and argument lists are compared, so a change in spacing or order shows up
 * here.
 */
#include "core/changes/publish/pr_text.h"

#include <gtest/gtest.h>

namespace kelvo::changes {
namespace {

// Names count from zero: files(31) ends with f30.txt, the first one past the body's limit of 30.
std::vector<git::ChangedFile> files(int n) {
  std::vector<git::ChangedFile> out;
  for (int i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i) + ".txt", "added"});
  return out;
}

TEST(PrBody, TaskSectionOnlyForAPrompt) {
  EXPECT_EQ(generated_pr_body("  Fix the login bug \n", files(2), "claude-code"),
            "## Task\n\nFix the login bug\n\n## Changes\n\n2 file(s) changed\n- `f0.txt` (added)\n"
            "- `f1.txt` (added)\n\n_Agent: claude-code_");
  // A prompt of white space alone drops the whole section, heading included, and an empty list
  // still gets its count line.
  EXPECT_EQ(generated_pr_body(" \n ", {}, "shell"), "## Changes\n\n0 file(s) changed\n\n_Agent: shell_");
}

TEST(PrBody, NamesThirtyFilesAndCountsAll) {
  std::string body = generated_pr_body("", files(31), "codex");
  EXPECT_NE(body.find("31 file(s) changed"), std::string::npos);
  EXPECT_NE(body.find("`f29.txt`"), std::string::npos);
  EXPECT_EQ(body.find("`f30.txt`"), std::string::npos);
}

TEST(PrTitle, BlankRequestFallsBackToSessionTitle) {
  EXPECT_EQ(pr_title(std::nullopt, "Session"), "Session");
  EXPECT_EQ(pr_title(std::string("   "), "Session"), "Session");
  EXPECT_EQ(pr_title(std::string(" Mine "), "Session"), " Mine ");
}

TEST(GhArgs, DraftIsTheLastArgument) {
  auto args = gh_pr_create_args("kelvo/x", "main", "T", "", true);
  std::vector<std::string> expected = {"pr", "create", "--head", "kelvo/x", "--base", "main",
                                       "--title", "T", "--body", "", "--draft"};
  EXPECT_EQ(args, expected);
  // Without the draft flag the list must be the same apart from its last element; the empty body
  // stays as an argument of its own.
  expected.pop_back();
  EXPECT_EQ(gh_pr_create_args("kelvo/x", "main", "T", "", false), expected);
}

TEST(PrUrl, FirstLineThatStartsWithHttp) {
  EXPECT_EQ(pr_url_from_output("Creating pull request...\nhttps://github.com/o/r/pull/7\n"),
            "https://github.com/o/r/pull/7");
  // The carriage return is not part of the address, and the second address is ignored.
  EXPECT_EQ(pr_url_from_output("https://h/pull/1\r\nhttps://h/pull/2\n"), "https://h/pull/1");
  EXPECT_EQ(pr_url_from_output("http://h/p  \t"), "http://h/p");
  // Neither line counts: one begins with other text, the other with spaces before its address.
  EXPECT_FALSE(pr_url_from_output("Warning: 1 uncommitted change\n  https://indented\n"));
  EXPECT_FALSE(pr_url_from_output(""));
}

}  // namespace
}  // namespace kelvo::changes
