// Which of OpenCode's conversations a resumed session takes up.
//
// OpenCode counts every worktree of a repository as one project, and its
// "--continue" takes the project's latest conversation: with two sessions
// of one repository, the other session's, which works in the other's
// folder. A resume names the session's own conversation instead
// ("-s ID"), found in this order:
//
//  1. OpenCode's records (the database in its data folder): the top-level
//     conversation last active in the session's worktree among those begun
//     since the session was made (a worktree folder is used again by a
//     later session once the first is archived). When these records can be
//     read they are the word: they hold what a kill or a crash left too,
//     and a conversation the user deleted is no longer there.
//  2. Else the id OpenCode printed as it last exited ("Continue  opencode
//     -s ses_…"), in the session's own terminal log. A program killed or
//     crashed prints nothing.
//  3. Else the id recorded on the session when it was last resumed.
//
// Without any, the resume starts a new conversation: never another
// session's.
//
// Reads files only (OpenCode's database, read-only, and at most the last
// 256 KiB of the log); never fails: what cannot be read counts as not
// there. Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace kelvo::adapters::opencode {

// Where to look for one session's conversation.
struct ConversationSearch {
  std::filesystem::path data_folder;  // OpenCode's (its opencode.db)
  std::filesystem::path worktree;     // the session's folder
  // When the session was made (Unix ms); without it OpenCode's records
  // cannot tell this session's conversations from an earlier one's.
  std::optional<std::int64_t> since_ms;
  std::filesystem::path terminal_log;  // the session's
  std::optional<std::string> recorded;
};

// The session's own conversation id, as the header says; nothing for a new
// conversation.
std::optional<std::string> own_conversation(const ConversationSearch& search);

// OpenCode's data folder for a program started with `agent_env` over the
// core's own environment: "$XDG_DATA_HOME/opencode", else
// "$HOME/.local/share/opencode"; empty when neither is set.
std::filesystem::path data_folder(const EnvPairs& agent_env);

// The id of the last goodbye OpenCode printed in `output` (raw terminal
// output, colours and all); nothing when there is none.
std::optional<std::string> goodbye_conversation(std::string_view output);

}  // namespace kelvo::adapters::opencode
