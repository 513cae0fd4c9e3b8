/*
 * Tables of a current status and a signal against what next_status answers. Nothing means that the
 * status is left alone, which differs from an answer that names the current status again. The
 * signals come in two groups. What a watcher sees of a process is ignored once the third argument
 * says that the process has exited, while reports count either way. An archived session is not
 * moved by any case here.
 */
#include "core/sessions/status_change.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sessions/session_row.h"

namespace kelvo::sessions {
namespace {

using types::SessionStatus;
using O = Signal;

TEST(StatusChangeTest, WhatAWatcherSeesMovesTheStatusUntilItsProcessExits) {
  struct Case {
    SessionStatus current;
    // The first group of signals: output, silence, questions, input and what the screen shows.
    Signal seen;
    std::optional<SessionStatus> live;  // while the process runs
  };
  // Output moves each status except running and archived to running, even error and setting_up,
  // whereas ScreenWorking does so just from idle and waiting_for_input. Question leads to
  // waiting_for_input from running and from idle, but QuietAsking does not from idle. ScreenPrompt
  // and ScreenError both end a turn at idle; they differ on an idle session, where ScreenError
  // answers idle again and ScreenPrompt answers nothing.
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
      // A dialog drawn at the prompt waits for the user as well.
      {SessionStatus::idle, O::Question, SessionStatus::waiting_for_input},
      {SessionStatus::waiting_for_input, O::Question, std::nullopt},
      {SessionStatus::setting_up, O::Question, std::nullopt},
      {SessionStatus::archived, O::Question, std::nullopt},
      // What the screen shows: the working indicator, the bare prompt, an
      // error banner.
      {SessionStatus::idle, O::ScreenWorking, SessionStatus::running},
      {SessionStatus::waiting_for_input, O::ScreenWorking, SessionStatus::running},
      {SessionStatus::running, O::ScreenWorking, std::nullopt},
      {SessionStatus::setting_up, O::ScreenWorking, std::nullopt},
      {SessionStatus::error, O::ScreenWorking, std::nullopt},
      {SessionStatus::archived, O::ScreenWorking, std::nullopt},
      {SessionStatus::running, O::ScreenPrompt, SessionStatus::idle},
      {SessionStatus::waiting_for_input, O::ScreenPrompt, SessionStatus::idle},
      {SessionStatus::idle, O::ScreenPrompt, std::nullopt},
      {SessionStatus::setting_up, O::ScreenPrompt, std::nullopt},
      {SessionStatus::archived, O::ScreenPrompt, std::nullopt},
      {SessionStatus::running, O::ScreenError, SessionStatus::idle},
      {SessionStatus::waiting_for_input, O::ScreenError, SessionStatus::idle},
      {SessionStatus::idle, O::ScreenError, SessionStatus::idle},
      {SessionStatus::error, O::ScreenError, std::nullopt},
      {SessionStatus::archived, O::ScreenError, std::nullopt},
      // Input answers a question; anywhere else it says nothing of the turn.
      {SessionStatus::waiting_for_input, O::Input, SessionStatus::running},
      {SessionStatus::idle, O::Input, std::nullopt},
      {SessionStatus::running, O::Input, std::nullopt},
      {SessionStatus::archived, O::Input, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing case by its status text and the signal's number in the enum, as in "idle /
    // 0" for a signal with value 0.
    SCOPED_TRACE(std::string(status_text(c.current)) + " / " + std::to_string(static_cast<int>(c.seen)));
    EXPECT_EQ(next_status(c.current, c.seen, false), c.live);
    // Once the process has exited, nothing it shows changes the status.
    EXPECT_EQ(next_status(c.current, c.seen, true), std::nullopt);
  }
}

TEST(StatusChangeTest, ReportsNameTheirStatusExceptWhereTheSessionIsArchived) {
  struct Case {
    Signal signal;
    SessionStatus current;
    // Nothing here means that the report does not apply to the current status.
    std::optional<SessionStatus> next;
  };
  // The turn reports name their status even when it is the current one: TurnFinished on idle gives
  // idle, not nothing. The start reports depend on where the session stands. SessionStarted moves
  // setting_up to running but leaves idle and error as they are, and SessionStartedWithoutPrompt
  // gives idle from running or setting_up without touching waiting_for_input or error.
  // AgentStarted does lead out of error, and so does ChatReady, which leaves a running session
  // alone.
  const Case cases[] = {
      {Signal::TurnStarted, SessionStatus::idle, SessionStatus::running},
      {Signal::TurnStarted, SessionStatus::running, SessionStatus::running},
      {Signal::TurnFinished, SessionStatus::running, SessionStatus::idle},
      {Signal::TurnFinished, SessionStatus::idle, SessionStatus::idle},
      {Signal::NeedsInput, SessionStatus::running, SessionStatus::waiting_for_input},
      {Signal::SessionEnded, SessionStatus::waiting_for_input, SessionStatus::idle},
      {Signal::SessionStarted, SessionStatus::setting_up, SessionStatus::running},
      {Signal::SessionStarted, SessionStatus::idle, std::nullopt},
      {Signal::SessionStarted, SessionStatus::error, std::nullopt},
      // Started without a prompt, the agent waits for the user once it is up.
      {Signal::SessionStartedWithoutPrompt, SessionStatus::running, SessionStatus::idle},
      {Signal::SessionStartedWithoutPrompt, SessionStatus::setting_up, SessionStatus::idle},
      {Signal::SessionStartedWithoutPrompt, SessionStatus::waiting_for_input, std::nullopt},
      {Signal::SessionStartedWithoutPrompt, SessionStatus::error, std::nullopt},
      {Signal::AgentStarted, SessionStatus::error, SessionStatus::running},
      {Signal::AgentExited, SessionStatus::running, SessionStatus::idle},
      {Signal::AgentExited, SessionStatus::waiting_for_input, SessionStatus::idle},
      {Signal::ChatReady, SessionStatus::setting_up, SessionStatus::idle},
      {Signal::ChatReady, SessionStatus::error, SessionStatus::idle},
      {Signal::ChatReady, SessionStatus::running, std::nullopt},
      {Signal::SetupFailed, SessionStatus::setting_up, SessionStatus::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(status_text(c.current)) + " / " + std::to_string(static_cast<int>(c.signal)));
    // The status as it stands with the process still running; the same answer is expected again
    // below with the exit flag set.
    EXPECT_EQ(next_status(c.current, c.signal, false), c.next);
    // A report is no output of a watched process: an exit does not mute it.
    EXPECT_EQ(next_status(c.current, c.signal, true), c.next);
    // Tried for the signal of each row, whatever status the row itself names, so a report added to
    // the table is checked against an archived session without a row of its own.
    EXPECT_EQ(next_status(SessionStatus::archived, c.signal, false), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvo::sessions
