// Adapters that need no agent program of their own: a plain terminal
// ("Terminal only": the user's shell in the worktree) and any command a
// project declares as an agent in its `[agents]` table. Both are judged by
// their terminal output.
#pragma once

#include <string>

#include "core/adapters/adapter.h"

namespace kelvo::adapters::generic {

class Shell : public AgentAdapter {
 public:
  std::string id() const override { return "shell"; }
  std::string name() const override { return "Terminal only"; }
  types::AgentInfo info() const override;
  // SHELL when set and valid text, else "/bin/sh"; nothing else of the
  // context is used.
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
};

// One `[agents.<key>]` entry with a `cmd`, run through "/bin/sh -c": the
// shell interprets the whole line, quoting and variables included. Its
// prompt and model reach it as KELVO_PROMPT and KELVO_MODEL.
class Custom : public AgentAdapter {
 public:
  Custom(std::string key, config::AgentConfig entry)
      : key_(std::move(key)), entry_(std::move(entry)) {}

  std::string id() const override { return key_; }
  std::string name() const override { return key_; }
  types::AgentInfo info() const override;
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  Heuristics heuristics() const override;
  // KELVO_PROMPT is its only way in: the variable with its name must fit
  // where one argument does.
  std::optional<std::size_t> prompt_limit() const override;

 private:
  std::string key_;
  config::AgentConfig entry_;
};

}  // namespace kelvo::adapters::generic
