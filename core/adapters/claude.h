// Claude Code as a terminal agent. It reports its state through hooks: the
// adapter writes a settings file that makes each relevant hook run the
// core's hook command, and it chooses the conversation id of a new session
// so that a later resume can name it. It also runs chat sessions (one
// long-lived chat process each) and writes session titles with a one-shot
// prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/adapters/adapter.h"

namespace kelvo::adapters::claude {

// KELVO_CLAUDE_BIN when set and valid text (used as is, even when no such
// file exists: the start then reports it), else `claude` on the PATH.
std::optional<std::filesystem::path> claude_program();

// The settings document: {"hooks": {<event>: [{"hooks": [{"type": "command",
// "command": <hook_command>, "timeout": 10}]}]}} for the events SessionStart,
// UserPromptSubmit, Notification, Stop, StopFailure and SessionEnd.
boost::json::value hook_settings(std::string_view hook_command);

// `hook_settings` as the file's text: keys sorted, indented by two spaces,
// no line end at the end.
std::string hook_settings_text(std::string_view hook_command);

class ClaudeCode : public AgentAdapter {
 public:
  // `held`: the configuration's "claude-code" entry, used when the launch
  // context brings none.
  explicit ClaudeCode(std::optional<config::AgentConfig> held = std::nullopt)
      : held_(std::move(held)) {}

  std::string id() const override { return "claude-code"; }
  std::string name() const override { return "Claude Code"; }
  types::AgentInfo info() const override;
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  Capabilities capabilities() const override {
    return {.terminal = true, .chat = true, .hooks = true, .chat_process_per_message = false, .titles = true};
  }
  // Its aliases (opus, haiku, fable, sonnet, default, opusplan) and full
  // ids "claude-..." of at least ten bytes in a-z, 0-9, '-' and '.'.
  bool accepts_model(std::string_view name) const override;
  std::string interrupt_keys() const override { return "\x1b"; }
  std::vector<std::string> attention_patterns() const override {
    // Claude Code's question whether the user trusts a repository it has
    // not seen before, in its older and its current wording.
    return {"trust this folder", "Do you trust the files in this folder",
            "Is this a project you created or one you trust?"};
  }
  // `claude_program` in print mode with the small model, no settings, tool
  // servers, slash commands, tools or stored conversation: the instruction
  // and at most the task's first 2000 characters as its prompt.
  std::optional<TitleCommand> title_command(std::string_view task) const override;
  // The reply's first line without surrounding white space, quotes and full
  // stops, cut to 80 characters.
  std::string title_from_reply(std::string_view reply) const override;

 private:
  std::optional<config::AgentConfig> held_;
};

}  // namespace kelvo::adapters::claude
