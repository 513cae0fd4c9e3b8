/*
 * Runs handlers in process behind the request-tracing layer and checks the log records they leave,
 * along with the status returned. A log::Capture is created before each request runs, and its
 * records are then looked up by message text. The tests tie two sources of error records together:
 * the tracing layer reports 5xx answers, while internal_error logs its own cause, and one failure
 * must not be reported by both.
 */
#include "core/server/trace.h"

#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "core/server/problem.h"
#include "core/server/tests/run_sync.h"

namespace kelvo::server {
namespace {

// The inner handler ignores the request and answers with an empty body. It captures status by
// value because it runs after this function has returned.
Service traced(std::uint16_t status) {
  Next inner = [status](Request&) { return ready(Response::empty(status)); };
  return wrap(request_trace(), inner);
}

TEST(RequestTrace, LogsOneFailureForServerErrorsOnly) {
  struct Case {
    std::uint16_t status;
    const char* classification;  // "" when no failure is logged
  };
  // 4xx answers count as the client's doing and log no failure. 599 has no standard reason phrase,
  // so its classification ends after the number.
  const Case cases[] = {
      {200, ""},
      {401, ""},
      {403, ""},
      {404, ""},
      {409, ""},
      {500, "Status code: 500 Internal Server Error"},
      {502, "Status code: 502 Bad Gateway"},
      {599, "Status code: 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh capture for each case keeps the count of failures to one request.
    log::Capture logs;
    Request req(Method::Post, "/hooks/secret-token/tools/x?code=abc");
    Response r = testing::run_sync(traced(c.status)(req));
    EXPECT_EQ(r.status, c.status);
    auto failed = logs.with_message("response failed");
    if (!*c.classification) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    // This must be an ASSERT, since the lines below index failed[0].
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::error);
    EXPECT_EQ(failed[0].target, log::kHttpRequest);
    EXPECT_EQ(failed[0].field("classification"), c.classification);
    auto latency = failed[0].field("latency");
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->substr(latency->size() - 3), " ms");
    // The segment after /hooks/ and the query value are hidden, while the rest of the path and the
    // key "code" stay readable.
    EXPECT_EQ(failed[0].field("uri"), "/hooks/[redacted]/tools/x?code=[redacted]");
    EXPECT_EQ(failed[0].field("method"), "POST");
  }
}

TEST(RequestTrace, AnInternalErrorIsLoggedOnceWithItsCause) {
  log::Capture logs;
  Next inner = [](Request&) { return ready(internal_error(Error("database is locked").context("cannot rename"))); };
  Request req(Method::Put, "/api/v1/sessions/x/title");
  Response r = testing::run_sync(wrap(request_trace(), inner)(req));
  EXPECT_EQ(r.status, 500);
  std::size_t errors = 0;
  for (const auto& record : logs.records()) errors += record.level == log::Level::error;
  // Counting every error record, whatever its message, catches a second report from the tracing
  // layer when the 500 passes through it.
  EXPECT_EQ(errors, 1u);
  ASSERT_EQ(logs.with_message("internal error").size(), 1u);
}

TEST(RequestTrace, StartAndFinishAtDebugLevel) {
  log::Capture logs;
  Request req(Method::Get, "/api/v1/health");
  testing::run_sync(traced(204)(req));
  auto started = logs.with_message("started processing request");
  auto finished = logs.with_message("finished processing request");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::debug);
  EXPECT_EQ(started[0].field("uri"), "/api/v1/health");
  EXPECT_EQ(started[0].field("version"), "HTTP/1.1");
  EXPECT_EQ(finished[0].field("status"), "204");
}

TEST(InternalError, LogsTheCauseButAnswersWithoutIt) {
  log::Capture logs;
  Error e("disk on fire");
  e.context("writing settings");
  Response r = internal_error(e);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"type\":\"https://kelvo.invalid/problems/internal\",\"title\":\"Internal error\",\"status\":500,"
            "\"detail\":null}");
  auto logged = logs.with_message("internal error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  // The root cause must survive the context wrapped around it.
  EXPECT_NE(logged[0].field("error")->find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
