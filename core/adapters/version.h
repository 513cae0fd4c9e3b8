// Reading an agent program's version from its "--version" output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::adapters {

// How long a "--version" run may take before it is abandoned (and killed):
// a program that hangs must not hang whoever lists the agents.
inline constexpr int kVersionProbeSeconds = 5;

// Standard output of `program --version` (standard input empty, standard
// error captured and dropped, the core's environment and working folder,
// exit status ignored); nothing when it cannot be started or does not
// finish within the time limit.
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
