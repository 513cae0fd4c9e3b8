// Claude Code as a terminal agent. It reports its state through hooks: the
// adapter writes a settings file that makes each relevant hook run the
// core's hook command, and it chooses the conversation id of a new session
// so that a later resume can name it. It also runs chat sessions (one
// long-lived chat process each), writes session titles with a one-shot
// prompt and answers other one-shot prompts with read-only tools.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/adapters/adapter.h"

namespace kelvo::adapters::claude {

// The tools a chat agent may use without asking, in the order passed.
inline constexpr std::array<std::string_view, 26> kChatAllowedTools{
    "mcp__kelvo__session_info", "mcp__kelvo__service_stop", "mcp__kelvo__service_logs",
    "mcp__kelvo__checkpoint",   "mcp__kelvo__team_roster",  "mcp__kelvo__team_assign",
    "mcp__kelvo__team_add",     "mcp__kelvo__team_report",  "mcp__kelvo__card_submit",
    "mcp__kelvo__card_ask",     "mcp__kelvo__card_comment", "mcp__kelvo__card_create",
    "mcp__kelvo__board_list",   "mcp__kelvo__board_update", "mcp__kelvo__remember",
    "mcp__kelvo__set_title",    "Read",                     "Grep",
    "Glob",                     "LS",                       "TodoWrite",
    "Bash(git status:*)",       "Bash(git rev-parse:*)",    "Bash(ls:*)",
    "Bash(pwd)",                "Bash(wc:*)"};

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
  // Its chat runs one long-lived stream-JSON process.
  Capabilities capabilities() const override {
    return {.terminal = true, .chat = ChatRun::long_lived, .hooks = true, .failure_hooks = true, .titles = true};
  }
  // `claude_program` in print mode with stream-JSON both ways, partial
  // messages and permission requests on the pipes; then the permission mode
  // ("acceptEdits" by default), the context, the tool servers, the allowed
  // tools (`kChatAllowedTools`), the denied reads, the uploads folder, the
  // effort (only "low", "medium", "high", "xhigh" or "max"), the model (the
  // session's, else the entry's), the entry's arguments, and last the
  // conversation ("--resume" or "--session-id" and its id).
  Result<ChatCommand> chat_command(const ChatLaunchContext& context) const override;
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
  // Its screens, for what its hooks do not say or say late: its dialogs
  // (trust, the API key, the login, a tool's permission), the working line
  // in the footer ("esc to interrupt"), its input box, the banner a failed
  // turn leaves above it ("∷ ..."), and the screen it quits with when it
  // cannot reach its service. Read by rules tied to its frame: never the
  // conversation above its last turn.
  const ScreenReader* own_reader() const override;
  // Its frame, found from the bottom of the screen: its input box between
  // two rules with the footer below it, its working line (`status`) just
  // above it, the last turn from the user's message down to the box; or a
  // dialog drawn under a rule where the box was; or, with no rule on
  // screen, the screen alone. Its readings say what the box holds.
  //
  // Ctrl-C empties a box that holds text (what Claude put back after a
  // stopped turn, a message typed before a dialog came up), wherever the
  // cursor is, and does nothing else then. On an empty box it asks for a
  // second Ctrl-C to quit, and while Claude works it interrupts: send it
  // only when a reading at the prompt says the box holds text.
  std::optional<std::string> clear_box_keys() const override { return "\x03"; }
  bool stop_gives_message_back() const override { return true; }
  // Its queue runs at a stop (Esc) and answers every message in it in one
  // turn, whose one Stop hook ends it.
  bool stop_runs_queued() const override { return true; }
  bool answers_queued_together() const override { return true; }
  // Esc declines a tool's permission dialog (and stops the turn that
  // asked), leaving Claude at its prompt.
  std::optional<std::string> question_cancel_keys() const override { return "\x1b"; }
  // `claude_program` in print mode with the small model, no settings, tool
  // servers, slash commands, tools or stored conversation: the instruction
  // and at most the task's first 2000 characters as its prompt.
  std::optional<TitleCommand> title_command(std::string_view task) const override;
  // The reply's first line without surrounding white space, quotes and full
  // stops, cut to 80 characters.
  std::string title_from_reply(std::string_view reply) const override;
  // `claude_program` in print mode with the default model, the read-only
  // tools (Read, Grep, Glob, LS) without asking, `denied` as the reads it is
  // refused, no tool servers and no stored conversation: `prompt` as its
  // prompt. Nothing when the program is not found.
  std::optional<TitleCommand> ask_command(std::string_view prompt, const std::vector<std::string>& denied) const;

 private:
  std::optional<config::AgentConfig> held_;
};

}  // namespace kelvo::adapters::claude
