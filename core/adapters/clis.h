// Command-line coding agents the core only starts and watches: Codex (which
// reports each finished turn through its notify program, the core's hook
// command), Gemini, OpenCode and Aider (judged by their terminal output).
// Each finds its program on the PATH at every call, so a program installed
// while the core runs is picked up without a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapters/adapter.h"

namespace kelvo::adapters::clis {

// The Codex program the core runs itself (chat turns and other one-shot
// runs): KELVO_CODEX_BIN when set and valid text (used as is, even empty),
// else `codex` on the PATH. A terminal session's Codex is always the one on
// the PATH.
std::optional<std::filesystem::path> codex_program();

// Codex's notify setting: "notify=" and the hook command's words as a
// compact JSON array of strings.
std::string codex_notify_setting(std::string_view hook_command);

class Codex : public AgentAdapter {
 public:
  std::string id() const override { return "codex"; }
  std::string name() const override { return "Codex CLI"; }
  types::AgentInfo info() const override;
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  // Its chat runs one process per turn.
  Capabilities capabilities() const override {
    return {.terminal = true, .chat = ChatRun::per_turn, .hooks = true, .titles = false};
  }
  // One `exec --json` turn, a new thread or `resume` of the conversation's
  // one. The hook URL is named by its file, never written on the command
  // line (any local user reads that); the prompt follows "--", so a message
  // beginning with "-" is never taken for an option.
  Result<ChatCommand> chat_command(const ChatLaunchContext& context) const override;
  // Names starting with "gpt-", "o" or "codex", in a-z, 0-9, '-' and '.'.
  bool accepts_model(std::string_view name) const override;
  std::string interrupt_keys() const override { return "\x1b"; }
  // Its question whether the user trusts the folder.
  std::vector<std::string> attention_patterns() const override { return {"Trust this folder?"}; }
  // Its sign-in screen, shown before anything else without an account.
  std::vector<std::string> sign_in_patterns() const override { return {"Sign in with ChatGPT"}; }
  // Its screens, read by rules tied to the parts of its frame
  // (codex_screen.cpp): the working row or footer ("esc to interrupt"), its
  // prompt box with the model and folder below it (with rules around it or,
  // in older versions, without), the banner ("■ ...") a failed turn leaves
  // above the box, the interruption notice, its approval, task, sign-in and
  // trust dialogs, and its start screen (loading). Its hook reports only
  // the end of a turn that went well.
  const ScreenReader* own_reader() const override;
  // Esc declines its approval ("No, and tell Codex what to do differently
  // (esc)") and goes back from its other dialogs.
  std::optional<std::string> question_cancel_keys() const override { return "\x1b"; }
  bool keeps_keys_while_loading() const override { return true; }
  // Ctrl-U empties the line up to the cursor, and at a line's start joins
  // it to the line above: with a Backspace after each, a box of many lines
  // empties, at its prompt or while it works (neither key stops a turn nor
  // answers a dialog; Ctrl-C would do both).
  std::optional<std::string> clear_box_keys() const override;
  // It hands its notify program the turn's end as one argument, which holds
  // every message of the conversation so far and the answer: the system
  // starts no program with one past 128 KiB, and that end goes unreported.
  // Nothing the core sends bounds it.
  bool hooks_may_miss_end() const override { return true; }
};

class Gemini : public AgentAdapter {
 public:
  std::string id() const override { return "gemini"; }
  std::string name() const override { return "Gemini CLI"; }
  types::AgentInfo info() const override;
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  // Gemini quits on a second Ctrl-C ("Press Ctrl+C again to exit."); Esc
  // cancels its request and, at its prompt, does no harm.
  std::string interrupt_keys() const override { return "\x1b"; }
  Heuristics heuristics() const override { return {std::nullopt, 5}; }
  // Its question whether the user trusts the folder.
  std::vector<std::string> attention_patterns() const override {
    return {"Do you trust the files in this folder?"};
  }
  // Its sign-in screen, shown before anything else without an account.
  std::vector<std::string> sign_in_patterns() const override { return {"How would you like to authenticate"}; }
  // Esc declines its confirmation of a tool call ("No, suggest changes
  // (esc)"): the tool is rejected, the turn ends and it waits at its
  // prompt. On its trust and sign-in dialogs Esc quits it: those are
  // questions of another kind, never to be cancelled with this key.
  std::optional<std::string> question_cancel_keys() const override { return "\x1b"; }
  // Ctrl-U empties the line the cursor is on and Backspace joins it to the
  // one above: pairs of them empty a message of as many lines (the cursor
  // stands at its end). In an empty box, at work or at a dialog they do
  // nothing; Ctrl-C, which empties the box too, would also cancel a turn
  // at work.
  std::optional<std::string> clear_box_keys() const override;
  // It runs the next queued message at the stop.
  bool stop_runs_queued() const override { return true; }
  // 0.53.0, its retry cut short by a stop, streams the next message's
  // answer under its prompt with no working row.
  bool answer_under_prompt() const override { return true; }
  bool banner_names_its_message() const override { return true; }
  // A message starting with "/" opens its command menu, whose highlighted
  // entry the Enter runs: drawn a moment late on a busy machine, a list not
  // yet narrowed to the typed command ran "/clear" for "/exit". Esc closes
  // the menu and keeps the text (0.53.0 to 0.61.0); then Enter runs what
  // was typed.
  std::optional<std::string> menu_close_keys(std::string_view text) const override;
  // Its screens (gemini_screen.cpp): the working line ("(esc to cancel,
  // Ns)") in the status row, its input box, the banner ("✕ ...") a failed
  // turn leaves above it, the dialogs that take the box's place (trust,
  // sign-in, the confirmation of a tool call: "Apply this change?").
  const ScreenReader* own_reader() const override;
};

class OpenCode : public AgentAdapter {
 public:
  std::string id() const override { return "opencode"; }
  std::string name() const override { return "OpenCode"; }
  types::AgentInfo info() const override;
  // Resumed, it takes up the session's own conversation ("-s ID", found as
  // opencode_conversation.h says, and recorded), or starts a new one.
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  // OpenCode quits on Ctrl-C; Esc is its interrupt key. It asks for a
  // second Esc ("esc again to interrupt") before it stops a turn; two in
  // one write read as a single key, so each is sent once the screen shows
  // the last one was taken.
  std::string interrupt_keys() const override { return "\x1b"; }
  int interrupt_presses() const override { return 2; }
  // Its ask for the second Esc stands some 5 s (1.19.5); a second Esc
  // typed while it stands stops the turn.
  std::optional<std::chrono::milliseconds> next_press_within() const override { return std::chrono::seconds(5); }
  // It draws a message sent in its box, takes it from there a moment
  // later, and draws nothing of its turn until that starts (seconds on a
  // loaded machine): an Esc before reaches no turn, and the turn runs.
  bool stop_waits_for_turn() const override { return true; }
  // It takes seconds to start; the keys typed before its first screen are
  // gone (measured on 1.19.5: echoed by the terminal, never in its box).
  bool keys_wait_for_its_screen() const override { return true; }
  // Esc rejects the command its permission dialog asks about (and so ends
  // the turn), and leaves OpenCode running.
  std::optional<std::string> question_cancel_keys() const override { return "\x1b"; }
  // Ctrl-U empties the line the cursor is on and Backspace joins it to the
  // one above, as in Gemini's box: pairs of them empty a message of as many
  // lines, and a paste it shows as one "[Pasted ~N lines]" token. In an
  // empty box they do nothing; Ctrl-C, which empties a box too, quits
  // OpenCode when the box is already empty.
  std::optional<std::string> clear_box_keys() const override;
  Heuristics heuristics() const override { return {std::nullopt, 5}; }
  // Its screens (opencode_screen.cpp): the permission dialog, the status
  // row under the input box while it works or retries, the input box, the
  // error box a failed turn leaves above the turn's footer, its start
  // screen before the input box is drawn, and a configuration it cannot
  // read.
  const ScreenReader* own_reader() const override;
};

// Aider takes no prompt argument: the prompt is typed into it as one line.
class Aider : public AgentAdapter {
 public:
  // A line of word characters, spaces and hyphens ending in ">" and at most
  // one space: Aider's input prompt.
  static constexpr const char* kPromptPattern = R"((?m)^[\w -]*> ?$)";

  std::string id() const override { return "aider"; }
  std::string name() const override { return "Aider"; }
  types::AgentInfo info() const override;
  Result<LaunchSpec> launch(const LaunchContext& context) const override;
  Heuristics heuristics() const override { return {kPromptPattern, 3}; }
};

}  // namespace kelvo::adapters::clis
