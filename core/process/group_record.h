// Records of the process groups of the programs the core runs for its
// sessions (agents, terminals, services), so that whatever of them outlived
// a core that was killed outright ends with it, or at the latest at the
// core's next start.
//
// The core's own children die with it (SIGKILL as it ends: spawn.h), but
// what they started lives on in their process group and session: a tool
// call's command, a shell's background job, a dev server, and the program
// itself where the core's child is only its launcher (`codex` under a Node
// without execve starts the real program as its child). Two agents then
// edit one worktree once the owner starts the session again, and an agent
// goes on working for nobody meanwhile.
//
//   process::record_groups_in(data_dir / "groups");      // at start-up, first
//   process::end_recorded_groups(data_dir / "groups");   // before any start
//   process::guard_groups_with(guard);                   // then, once
//
// The guard is a helper the core starts that outlives it: every group
// recorded is also told to it (a line "PGID TOKEN" on its input), and when
// the core ends, however it ends (a kill -9 included), its input ends and
// it ends those groups as the next start would (`guard_groups`). Groups
// told to the guard of one core are never another core's: a core started
// meanwhile on the same data folder loses none of its own.
//
// A record is a file named by the group's id holding a random token; every
// member of the group has that token in its environment (`kGroupTokenVar`,
// handed down to whatever it starts). A process is taken for a member of a
// recorded group only when it is in that group or in the session of that id
// and carries the token: a group id the system gave again to another
// program's group is never signalled.
//
// Guarantees:
// - `record_group` never fails its caller: a record that cannot be written
//   is logged, and the child runs unrecorded.
// - Records of groups that are gone are removed as new ones are made, so
//   the folder holds about as many records as groups run.
// - `end_recorded_groups` removes every record it read, ended or not.
// - A guard that cannot be started, or that is gone, is logged; the
//   records still serve at the next start.
//
// Threads: any; one process-wide mutex guards the folder's name and the
// guard's input, and is held across the writing of one record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/process/process.h"

namespace kelvo::process {

// The environment variable that carries a recorded group's token.
inline constexpr std::string_view kGroupTokenVar = "KELVO_GROUP_TOKEN";

// From here on, the groups of children started with a record are recorded
// in `dir` (made private when missing). Without it nothing is recorded.
void record_groups_in(std::filesystem::path dir);

// A new token for a child about to start with a record, nothing when no
// records are kept (or no random bytes could be had).
std::optional<std::string> new_group_token();

// Records the group `pgid` (the started child's pid), whose members carry
// `token`.
void record_group(pid_t pgid, const std::string& token);

// For the core's start, before anything starts: SIGKILL to every group and
// session recorded in `dir` that still has a member carrying its token,
// waiting (at most a few seconds) for each to be gone, and every record
// removed. Gives how many groups were ended. Blocks.
std::size_t end_recorded_groups(const std::filesystem::path& dir);

// Starts the guard, `guard` (the core's own program in its guard mode, whose
// work is `guard_groups` on its standard input), which outlives the core;
// every group recorded from here on is told to it. Its input is the pipe
// only the core holds; its output goes nowhere. Fails with the system's
// error when it cannot be started.
Result<void> guard_groups_with(Command guard);

// The guard's work: reads "PGID TOKEN" lines from `fd` until its end (the
// core's end), forgetting groups that are gone as new ones come (so that it
// keeps about as many as run), then SIGKILL to every group and session told
// that still has a member carrying its token, as `end_recorded_groups`
// does. Blocks.
struct GuardEnd {
  std::size_t kept = 0;   // groups told and not forgotten when the input ended
  std::size_t ended = 0;  // groups ended then
};
GuardEnd guard_groups(int fd);

}  // namespace kelvo::process
