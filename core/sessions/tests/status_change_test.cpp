#include "core/sessions/status_change.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sessions/session_row.h"

namespace kelvo::sessions {
namespace {

using types::SessionStatus;
using O = Observation;

TEST(StatusChangeTest, WhatAWatcherSeesMovesTheStatusUntilItsProcessExits) {
  struct Case {
    SessionStatus current;
    Observation seen;
    std::optional<SessionStatus> live;  // while the process runs
  };
  const Case cases[] = {
      {SessionStatus::idle, O::Output, SessionStatus::running},
      {SessionStatus::waiting_for_input, O::Output, SessionStatus::running},
      {SessionStatus::setting_up, O::Output, SessionStatus::running},
      {SessionStatus::error, O::Output, SessionStatus::running},
      {SessionStatus::running, O::Output, std::nullopt},
      {SessionStatus::archived, O::Output, std::nullopt},
      {SessionStatus::running, O::Quiet, SessionStatus::idle},
      {SessionStatus::running, O::QuietAsking, SessionStatus::waiting_for_input},
      {SessionStatus::running, O::Question, SessionStatus::waiting_for_input},
      {SessionStatus::waiting_for_input, O::Quiet, std::nullopt},
      {SessionStatus::idle, O::QuietAsking, std::nullopt},
      {SessionStatus::idle, O::Question, std::nullopt},
      {SessionStatus::archived, O::Question, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(status_text(c.current)) + " / " + std::to_string(static_cast<int>(c.seen)));
    EXPECT_EQ(next_status(c.current, c.seen, false), c.live);
    // Once the process has exited, nothing it shows changes the status.
    EXPECT_EQ(next_status(c.current, c.seen, true), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvo::sessions
