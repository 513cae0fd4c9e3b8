// What the supervisor starts, and the shell wrapper for script commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::pty {

// One program to run in a pseudo-terminal.
struct PtyCommand {
  // Looked up on the child's PATH when it holds no slash.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Working folder; one that is missing or not a folder is replaced by the
  // home folder at spawn.
  std::filesystem::path cwd;
  // Added to the core's environment in order: a later pair replaces an
  // earlier one of the same name, and any pair replaces TERM or COLORTERM.
  std::vector<std::pair<std::string, std::string>> env;
  std::uint16_t cols = 120;
  std::uint16_t rows = 32;
  // What the terminal shows before anything the program prints, as if it
  // had printed it (the scrollback and the log hold it; listeners, who
  // come later, find it in the scrollback): the core's word on the run.
  std::string preface;
};

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// How a script runs: the first word of a non-empty `shell` list is the
// program and its other words precede the script; otherwise "/bin/sh" "-c".
ShellCommand shell_command(const std::string& script,
                           const std::optional<std::vector<std::string>>& shell);

}  // namespace kelvo::pty
