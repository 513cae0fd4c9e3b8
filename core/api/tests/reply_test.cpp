/*
 * Pins how an Error becomes an HTTP problem reply: its kind picks the status and the type, and its
 * chain of contexts becomes the title. One test compares whole replies from a table of cases. The
 * other captures the log and shows that, of the four kinds it tries, the internal one alone is
 * recorded, with the cause that its reply leaves out.
 */
#include "core/api/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log/capture.h"

namespace kelvo::api {
namespace {

struct Case {
  const char* name;
  Error error;
  unsigned status;
  // Compared byte for byte, so the key order, the escapes and the null detail are part of what is
  // expected.
  std::string body;
};

// The context added last comes first: "project not found" wrapped in "inner", then "outer", reads
// "outer: inner: project not found" and stays a 404. Internal and unmarked errors both get the
// fixed title "Internal error", so text such as "database is locked" does not reach the client.
TEST(ErrTest, MapsMarkersAndRendersTheWholeChain) {
  const Case cases[] = {
      {"not found wrapped twice", Error::not_found("project").context("inner").context("outer"), 404,
       R"({"type":"https://kelvo.invalid/problems/not-found","title":"outer: inner: project not found",)"
       R"("status":404,"detail":null})"},
      {"bare not found", Error::not_found("session"), 404,
       R"({"type":"https://kelvo.invalid/problems/not-found","title":"session not found","status":404,"detail":null})"},
      {"conflict", Error::conflict("setup is already running"), 409,
       R"({"type":"https://kelvo.invalid/problems/conflict","title":"setup is already running",)"
       R"("status":409,"detail":null})"},
      {"conflict with context keeps its kind", Error::conflict("busy").context("cannot archive"), 409,
       R"({"type":"https://kelvo.invalid/problems/conflict","title":"cannot archive: busy",)"
       R"("status":409,"detail":null})"},
      {"caller mistake", Error::invalid("fatal: bad object").context("git diff failed"), 400,
       R"({"type":"https://kelvo.invalid/problems/invalid","title":"git diff failed: fatal: bad object",)"
       R"("status":400,"detail":null})"},
      {"text needing escapes", Error::invalid("say \"hi\"\n"), 400,
       R"({"type":"https://kelvo.invalid/problems/invalid","title":"say \"hi\"\n","status":400,"detail":null})"},
      {"storage failure under context", Error::internal("database is locked").context("cannot rename"), 500,
       R"({"type":"https://kelvo.invalid/problems/internal","title":"Internal error","status":500,"detail":null})"},
      {"unmarked error is the core's own", Error("No space left on device").context("writing settings"), 500,
       R"({"type":"https://kelvo.invalid/problems/internal","title":"Internal error","status":500,"detail":null})"},
      {"unavailable", Error::unavailable("shutting down").context("cannot start the agent"), 503,
       R"({"type":"https://kelvo.invalid/problems/unavailable","title":"cannot start the agent: shutting down",)"
       R"("status":503,"detail":null})"},
  };
  for (const auto& c : cases) {
    // The cases share the assertions below, so a failure needs the name to tell which one it was.
    SCOPED_TRACE(c.name);
    auto r = err(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.first("content-type").value_or(""), "application/problem+json");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ErrTest, OnlyTheCoresOwnFailuresAreLoggedWithTheirCause) {
  log::Capture logs;
  (void)err(Error::invalid("fatal: bad object").context("git diff failed"));
  (void)err(Error::not_found("session"));
  (void)err(Error::unavailable("shutting down"));
  // The status class does not decide what is logged: unavailable answers 503, yet leaves no
  // record.
  EXPECT_TRUE(logs.records().empty());

  (void)err(Error::internal("database is locked").context("cannot rename"));
  auto logged = logs.with_message("internal error");
  // Stops the test here on an empty result, since the next lines index the first record.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  // The log puts a newline between the links of the chain, where a title has a colon; the cause
  // comes last.
  EXPECT_EQ(logged[0].field("error"), "cannot rename\ndatabase is locked");
}

}  // namespace
}  // namespace kelvo::api
