/*
 * Pins how redact_target rewrites a request target for the log: the path and the parameter names
 * stay readable, while secrets become [redacted].
 */
#include "core/server/redact.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(RedactTarget, HidesHookTokensAndLoginSecrets) {
  struct Case {
    const char* target;
    const char* logged;
  };
  // Known harmless parameters keep their values and others lose them, so a new parameter is hidden
  // by default. Names are compared decoded but printed as written (t%6Fken), and case counts:
  // `Since` is hidden. A name without a value still gains =[redacted], since it may itself be the
  // secret, while the empty piece in && is kept. On /hooks/ only the segment after the prefix is
  // replaced.
  const Case cases[] = {
      {"/api/v1/sessions?x=1", "/api/v1/sessions?x=[redacted]"},
      {"/api/v1/sessions?include_archived=true&token=abc", "/api/v1/sessions?include_archived=true&token=[redacted]"},
      {"/api/v1/ws/events?since=5&t%6Fken=abc&access_token", "/api/v1/ws/events?since=5&t%6Fken=[redacted]&access_token=[redacted]"},
      {"/api/v1/uploads?name=a.png&project=p1", "/api/v1/uploads?name=a.png&project=p1"},
      {"/api/v1/sessions/s1/diff?path=src%2Fmain.rs", "/api/v1/sessions/s1/diff?path=src%2Fmain.rs"},
      {"/api/v1/projects/p1?archive_sessions=true&discard_changes=false",
       "/api/v1/projects/p1?archive_sessions=true&discard_changes=false"},
      {"/api/v1/settings?project_id=p1&Since=1", "/api/v1/settings?project_id=p1&Since=[redacted]"},
      {"/hooks/0123abcd", "/hooks/[redacted]"},
      {"/hooks/0123abcd/tools/report", "/hooks/[redacted]/tools/report"},
      {"/hooks/", "/hooks/[redacted]"},
      {"/auth/local?code=secret", "/auth/local?code=[redacted]"},
      {"/auth/callback?code=a&state=b&error=none", "/auth/callback?code=[redacted]&state=[redacted]&error=none"},
      {"/auth/local?c%6Fde=secret&code", "/auth/local?c%6Fde=[redacted]&code=[redacted]"},
      {"/auth/local?codes=1&&x", "/auth/local?codes=[redacted]&&x=[redacted]"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_target(c.target), c.logged) << c.target;
  }
}

}  // namespace
}  // namespace kelvo::server
