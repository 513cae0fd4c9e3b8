// Routines the agent adapters share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/system.h"
#include "base/env.h"
#include "base/error.h"
#include "config/repo_config.h"
#include "core/adapters/adapter.h"
#include "core/adapters/version.h"

namespace kelvo::adapters {

struct LaunchParts {
  std::vector<std::string> args;                            // the config's `args`
  std::vector<std::pair<std::string, std::string>> env;     // its `env`, in key order
  std::optional<std::string> model;                         // the given one, else the config's
};

// The parts of a launch every command-line agent takes from its `[agents]`
// entry; empty without one.
LaunchParts launch_parts(const std::optional<std::string>& model,
                         const std::optional<config::AgentConfig>& config);

// How a version is read from a program's "--version" output (version.h).
using VersionReading = std::optional<std::string> (*)(std::string_view output);

// An `AgentInfo` for an agent program (nothing when it was not found), with the version
// read from its "--version" output by `reading`; not custom.
types::AgentInfo cli_info(std::string id, std::string name,
                          const std::optional<std::filesystem::path>& program,
                          std::vector<std::string> models, bool exact_status,
                          VersionReading reading = cli_version);

// "{name} (`{program}`) is not installed or not on PATH"
Error not_installed(std::string_view name, std::string_view program);

// Whether a prompt is worth passing: it has characters other than Unicode
// white space. The prompt is then passed as stored, untrimmed.
bool prompt_present(std::string_view prompt);

// Gives a terminal agent its first prompt: `args` (the prompt and what goes
// with it) at the end of its command line when each fits in one argument,
// else the prompt typed into its terminal once it is ready, as a paste,
// which the programs take whole however long (one argument may hold at most
// 128 KiB, and a longer one would keep the program from starting at all).
void give_prompt(LaunchSpec& spec, std::vector<std::string> args, const std::string& prompt);

// Whether a model name holds only a-z, 0-9, '-' and '.'.
bool plain_model_id(std::string_view name);

// Whether a program's conversation id can go on its command line as an
// option's value: never taken for an option, nor for more than one word.
bool plain_conversation_id(std::string_view id);

// The value of `name` a program started with `agent_env` over the core's
// own environment sees: the pair's, else the core's (when it is text).
std::optional<std::string> seen_env(const EnvPairs& agent_env, const char* name);

// A path as text for a command line (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace kelvo::adapters
