// Which of Codex's conversations a resumed terminal session takes up.
//
// "codex resume --last" takes the latest conversation: older versions of
// any folder, so with two sessions of one repository the other session's,
// whose folder Codex then offers to work in. A resume names the session's
// own conversation instead ("resume ID"), found in this order:
//
//  1. Codex's records (one file per conversation under its home's
//     "sessions" folder, whose first line describes it: its id and the
//     folder it works in): the conversation last active in the session's
//     worktree since the session was made (a worktree folder is used again
//     by a later session once the first is archived). They hold what a
//     failed first turn, a kill or a crash left too.
//  2. Else the thread id the notify program reported for the session (its
//     first finished turn).
//
// Without either, the resume starts a new conversation: never another
// session's.
//
// Reads files only (the day folders since the session was made, and the
// first line of each conversation file there); never fails: what cannot be
// read counts as not there. Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env.h"

namespace kelvo::adapters::codex {

// Where to look for one session's conversation.
struct ConversationSearch {
  std::filesystem::path sessions_folder;  // Codex's ("$CODEX_HOME/sessions")
  std::filesystem::path worktree;         // the session's folder
  // When the session was made (Unix ms); without it Codex's records cannot
  // tell this session's conversations from an earlier one's.
  std::optional<std::int64_t> since_ms;
  std::optional<std::string> recorded;
};

// The session's own conversation id, as the header says; nothing for a new
// conversation.
std::optional<std::string> own_conversation(const ConversationSearch& search);

// Codex's conversation records for a program started with `agent_env` over
// the core's own environment: "$CODEX_HOME/sessions", else
// "$HOME/.codex/sessions"; empty when neither is set.
std::filesystem::path sessions_folder(const EnvPairs& agent_env);

}  // namespace kelvo::adapters::codex
