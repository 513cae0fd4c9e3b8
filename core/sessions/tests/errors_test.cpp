/*
 * Checks the kind and the text that each of the session errors carries.
 */
#include "core/sessions/errors.h"

#include <gtest/gtest.h>

namespace kelvo::sessions {
namespace {

TEST(SessionErrors, KindsAndTexts) {
  Error missing = not_found("session");
  missing.context("cannot start the agent");
  // Context added on the way up changes neither the kind nor the cause, so callers can still
  // branch on them.
  EXPECT_TRUE(missing.is_not_found());
  EXPECT_EQ(missing.cause(), "session not found");

  const Error busy = conflict("the session is archived");
  EXPECT_TRUE(busy.is_conflict());
  EXPECT_EQ(busy.message(), "the session is archived");

  const Error agent = agent_unavailable("claude-code");
  EXPECT_EQ(agent.message(), "agent claude-code is not available in this project");
  EXPECT_FALSE(agent.is_not_found());
  EXPECT_FALSE(agent.is_conflict());
}

}  // namespace
}  // namespace kelvo::sessions
