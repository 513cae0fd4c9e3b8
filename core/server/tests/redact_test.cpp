#include "core/server/redact.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(RedactTarget, HidesHookTokensAndLoginSecrets) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/api/v1/sessions?x=1", "/api/v1/sessions?x=1"},
      {"/hooks/0123abcd", "/hooks/[redacted]"},
      {"/hooks/0123abcd/tools/report", "/hooks/[redacted]/tools/report"},
      {"/hooks/", "/hooks/[redacted]"},
      {"/auth/local?code=secret", "/auth/local?code=[redacted]"},
      {"/auth/callback?code=a&state=b&error=none", "/auth/callback?code=[redacted]&state=[redacted]&error=none"},
      {"/auth/local?c%6Fde=secret&code", "/auth/local?c%6Fde=[redacted]&code=[redacted]"},
      {"/auth/local?codes=1&&x", "/auth/local?codes=1&&x"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_target(c.target), c.logged) << c.target;
  }
}

}  // namespace
}  // namespace kelvo::server
