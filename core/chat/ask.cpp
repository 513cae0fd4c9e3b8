/*
 * Puts one question to Claude Code in a process of its own and gives back its output. The adapter
 * builds the command and the process runner applies the time limit. A failed run is told by the
 * first reason found: standard error, then the last printed line, then the bare status.
 */
#include <string>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/adapters/claude.h"
#include "core/adapters/common.h"
#include "core/chat/chat.h"
#include "core/chat/launch_rules.h"
#include "core/process/process.h"
#include "core/sessions/sessions.h"

namespace kelvo::chat {

awaitable<Result<std::string>> Chat::ask_claude(std::filesystem::path dir, std::string prompt) {
  const adapters::claude::ClaudeCode claude;
  auto command = claude.ask_command(prompt, denied_reads(adapters::path_text(core_->data_dir())));
  if (!command) co_return Error::invalid("Claude Code (`claude`) is needed for this");
  process::Command cmd;
  cmd.program = std::move(command->program);
  cmd.args = std::move(command->args);
  if (command->input) {
    cmd.stdin_mode = process::Stdin::piped;
    cmd.input = std::move(*command->input);
  }
  cmd.cwd = std::move(dir);
  cmd.timeout = ask_limit_;
  auto result = co_await process::run(std::move(cmd));
  if (!result) co_return std::move(result).error();
  // Checked before the status, since a child killed at the limit is unsuccessful too and would be
  // reported as a plain failed exit.
  if (result->timed_out) co_return Error::invalid("it took too long");
  if (!result->status.success()) {
    std::string err(trim_white_space(lossy_utf8(result->err)));
    if (!err.empty()) co_return Error::invalid(std::move(err));
    // Some refusals (not logged in, for one) come on standard output only:
    // its last line says why.
    const std::string out = lossy_utf8(result->out);
    const std::string_view printed = trim_white_space(out);
    if (!printed.empty()) {
      // The trim above keeps a final newline from yielding an empty line: "Starting\nNot logged
      // in\n" gives "Not logged in".
      const std::size_t last = printed.rfind('\n');
      const std::string_view line = last == std::string_view::npos ? printed : printed.substr(last + 1);
      co_return Error::invalid(std::string(trim_white_space(line)));
    }
    // A run ended by a signal counts as the shell shows it.
    const int status = result->status.code ? *result->status.code : 128 + result->status.signal.value_or(0);
    co_return Error::invalid("Claude Code exited with status " + std::to_string(status));
  }
  co_return lossy_utf8(result->out);
}

}  // namespace kelvo::chat
