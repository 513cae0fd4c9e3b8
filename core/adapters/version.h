// Reading an agent program's version from its "--version" output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::adapters {

// How long a "--version" run may take before it is abandoned (and killed):
// a program that hangs must not hang whoever lists the agents, yet a slow
// one on a busy machine (a large Node program takes seconds just to load)
// must still get to answer.
inline constexpr int kVersionProbeSeconds = 15;

// Standard output of `program --version` (standard input empty, standard
// error captured and dropped, the core's environment and working folder,
// exit status ignored); nothing when it cannot be started or does not
// finish within the time limit.
//
// A run's outcome is kept for the program's file as it was when the run
// started: the same path naming a file of the same device, inode, size and
// modification time (symbolic links followed) answers from memory without
// running anything; a file replaced or rewritten is run again. Kept alike
// are a finished run's output and a run that did not finish in time, so a
// program that never answers costs the time limit once per file, not once
// per list. A run that could not start (which costs nothing to try again)
// is not kept. A caller that finds a run of the same file under way waits
// for its outcome instead of starting another. Thread-safe: the memory is
// under a mutex, never held during a run or a wait; runs of different
// programs never wait for each other.
std::optional<std::string> version_output(const std::filesystem::path& program);

// The command-line agents' reading: the first whitespace-separated word that
// starts with an ASCII digit ("aider 0.86.1" gives "0.86.1"); invalid UTF-8
// is replaced first. Nothing when no word starts with a digit.
std::optional<std::string> cli_version(std::string_view output);

// Claude Code's reading: the first whitespace-separated word, whatever it
// is; the empty text when there is none; nothing when the output is not
// valid UTF-8.
std::optional<std::string> claude_version(std::string_view output);

}  // namespace kelvo::adapters
