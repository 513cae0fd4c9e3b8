/*
 * Checks how an Error gathers context and keeps its kind, how shown_to_caller changes that kind,
 * and how a Result carries a value or an error. parse_digit and parse_port act as two layers of a
 * program: the inner one fails, the outer one adds context and passes the error on. The tables of
 * cases are const, so the loops copy an error before adding to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"
#include "base/shown_to_caller.h"

namespace kelvo {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}

Result<int> parse_port(char c) {
  auto r = parse_digit(c);
  // The error is moved out of the Result<int>, given one more layer and wrapped in the Result this
  // function returns.
  if (!r) return std::move(r).error().context("cannot read port");
  return *r * 1000;
}

TEST(ErrorTest, ChainReadsOutermostFirst) {
  Error e("fatal: not a git repository");
  // Each call adds a layer outside the earlier ones, so the last text added is top() and comes
  // first in message(), while cause() stays the first text.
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

TEST(ErrorTest, EveryKindSurvivesContext) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {Error("disk full"), ErrorKind::Internal, "cannot rename: disk full"},
      {Error::internal("database is locked"), ErrorKind::Internal, "cannot rename: database is locked"},
      {Error::invalid("the title is empty"), ErrorKind::Invalid, "cannot rename: the title is empty"},
      {Error::not_found("session"), ErrorKind::NotFound, "cannot rename: session not found"},
      {Error::conflict("session is busy"), ErrorKind::Conflict, "cannot rename: session is busy"},
      {Error::unavailable("shutting down"), ErrorKind::Unavailable, "cannot rename: shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error e = Error(c.error).context("cannot rename");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    // Each of the five checks is compared with the kind, so a case also proves that the other four
    // are false.
    EXPECT_EQ(e.is_invalid(), c.kind == ErrorKind::Invalid);
    EXPECT_EQ(e.is_not_found(), c.kind == ErrorKind::NotFound);
    EXPECT_EQ(e.is_conflict(), c.kind == ErrorKind::Conflict);
    EXPECT_EQ(e.is_unavailable(), c.kind == ErrorKind::Unavailable);
    EXPECT_EQ(e.is_internal(), c.kind == ErrorKind::Internal);
  }
}

TEST(ErrorTest, ShownToTheCallerOnlyWhatWasTheCoresByDefault) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  // Only the first case changes kind: it is Internal with no fault. The last two are Internal too,
  // but their fault keeps them so.
  const Case cases[] = {
      {Error("No such file or directory"), ErrorKind::Invalid},
      {Error::invalid("the title is empty"), ErrorKind::Invalid},
      {Error::not_found("session"), ErrorKind::NotFound},
      {Error::conflict("session is busy"), ErrorKind::Conflict},
      {Error::unavailable("shutting down"), ErrorKind::Unavailable},
      // The core's own storage failing stays the core's: 507 and 503 name it.
      {Error("No space left on device").because(Fault::disk_full), ErrorKind::Internal},
      {Error("database is locked").because(Fault::locked), ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    // Context goes on first, so that the chain has two entries and the rebuilt error must keep
    // both in order.
    const Error e = shown_to_caller(Error(c.error).context("running git"));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), "running git: " + c.error.message());
    EXPECT_EQ(e.fault(), c.error.fault());
  }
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
  // context() needs an rvalue, hence the move; the reference it returns is to `failed`, which is
  // still alive here.
  EXPECT_EQ(std::move(failed).context("step").error().message(), "step: boom");
}

TEST(ResultTest, HoldsStringsWithoutAmbiguity) {
  Result<std::string> r = std::string("text");
  EXPECT_EQ(*r, "text");
  // A literal is not a std::string, so this goes through the converting constructor, while `r`
  // above uses the one taking T.
  Result<std::string> from_literal = "literal";
  EXPECT_EQ(*from_literal, "literal");
}

}  // namespace
}  // namespace kelvo
