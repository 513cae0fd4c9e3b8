#include <gtest/gtest.h>

#include <string>

#include "base/result.h"

namespace kelvo {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}

Result<int> parse_port(char c) {
  auto r = parse_digit(c);
  if (!r) return std::move(r).error().context("cannot read port");
  return *r * 1000;
}

TEST(ErrorTest, ChainReadsOutermostFirst) {
  Error e("fatal: not a git repository");
  e.context("git rev-parse failed").context("cannot register project");
  EXPECT_EQ(e.message(), "cannot register project: git rev-parse failed: fatal: not a git repository");
  EXPECT_EQ(e.cause(), "fatal: not a git repository");
  EXPECT_EQ(e.top(), "cannot register project");
}

TEST(ErrorTest, MarkersSurviveContext) {
  auto nf = Error::not_found("session").context("cannot archive");
  EXPECT_TRUE(nf.is_not_found());
  EXPECT_EQ(nf.message(), "cannot archive: session not found");
  auto c = Error::conflict("session is busy");
  EXPECT_TRUE(c.is_conflict());
  EXPECT_EQ(c.message(), "session is busy");
  auto i = Error::internal("database is locked").context("cannot rename");
  EXPECT_TRUE(i.is_internal());
  EXPECT_FALSE(i.is_not_found() || i.is_conflict());
  EXPECT_EQ(i.message(), "cannot rename: database is locked");
}

TEST(ResultTest, ValueAndErrorPaths) {
  auto good = parse_port('4');
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4000);
  auto bad = parse_port('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot read port: not a digit");
  EXPECT_EQ(bad.value_or(7), 7);

  Result<void> done = ok();
  EXPECT_TRUE(done);
  Result<void> failed = Error("boom");
  EXPECT_EQ(std::move(failed).context("step").error().message(), "step: boom");
}

TEST(ResultTest, HoldsStringsWithoutAmbiguity) {
  Result<std::string> r = std::string("text");
  EXPECT_EQ(*r, "text");
  Result<std::string> from_literal = "literal";
  EXPECT_EQ(*from_literal, "literal");
}

}  // namespace
}  // namespace kelvo
