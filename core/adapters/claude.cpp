#include "core/adapters/claude.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/env.h"
#include "base/unicode.h"
#include "core/adapters/common.h"
#include "core/adapters/uuid.h"
#include "core/adapters/which.h"
#include "core/process/arg_limit.h"
#include "json/writer.h"

namespace kelvo::adapters::claude {

std::optional<std::filesystem::path> claude_program() {
  if (auto bin = env_text("KELVO_CLAUDE_BIN")) return std::filesystem::path(*bin);
  return which("claude");
}

boost::json::value hook_settings(std::string_view hook_command) {
  boost::json::object hooks;
  // StopFailure: a turn that ended in an error (no "Stop" follows it).
  for (const char* event :
       {"SessionStart", "UserPromptSubmit", "Notification", "Stop", "StopFailure", "SessionEnd"}) {
    boost::json::object hook;
    hook["type"] = "command";
    hook["command"] = hook_command;
    hook["timeout"] = 10;
    boost::json::object matcher;
    matcher["hooks"] = boost::json::array{hook};
    hooks[event] = boost::json::array{matcher};
  }
  boost::json::object doc;
  doc["hooks"] = std::move(hooks);
  return doc;
}

std::string hook_settings_text(std::string_view hook_command) {
  std::string out;
  json::Writer writer(out, json::Style::Indented);
  writer.value(hook_settings(hook_command));
  return out;
}

types::AgentInfo ClaudeCode::info() const {
  return cli_info(id(), name(), claude_program(), {"opus", "sonnet", "haiku", "fable"}, true,
                  claude_version);
}

Result<LaunchSpec> ClaudeCode::launch(const LaunchContext& context) const {
  auto program = claude_program();
  if (!program) return not_installed("Claude Code", "claude");
  const std::optional<config::AgentConfig>& config = context.agent_config ? context.agent_config : held_;
  auto settings = context.state_dir / "claude-settings.json";

  LaunchSpec spec;
  spec.program = path_text(*program);
  spec.args = {"--settings", path_text(settings)};
  if (context.resume && context.resume_id) {
    spec.args.insert(spec.args.end(), {"--resume", *context.resume_id});
    spec.agent_session_id = context.resume_id;
  } else {
    std::string fresh = uuid_v4();
    spec.args.insert(spec.args.end(), {"--session-id", fresh});
    spec.agent_session_id = fresh;
  }
  auto parts = launch_parts(context.model, config);
  if (parts.model) spec.args.insert(spec.args.end(), {"--model", *parts.model});
  spec.args.insert(spec.args.end(), parts.args.begin(), parts.args.end());
  // After "--", so that a prompt beginning with "-" (a Markdown list item,
  // "--fix ...") is the prompt and never an option.
  if (!context.resume && prompt_present(context.prompt)) give_prompt(spec, {"--", context.prompt}, context.prompt);
  spec.env = std::move(parts.env);
  spec.files.emplace_back(settings, hook_settings_text(context.hook_command));
  return spec;
}

namespace {

std::string joined(const auto& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

}  // namespace

Result<ChatCommand> ClaudeCode::chat_command(const ChatLaunchContext& context) const {
  auto program = claude_program();
  if (!program) return not_installed("Claude Code", "claude");
  ChatCommand cmd;
  cmd.program = path_text(*program);
  cmd.args = {"-p",
              "--input-format",
              "stream-json",
              "--output-format",
              "stream-json",
              "--verbose",
              "--include-partial-messages",
              // Each message is echoed when the agent takes it: a message
              // sent during a turn may be taken into that turn or wait for
              // a turn of its own, and only the echo tells which.
              "--replay-user-messages",
              // Permission requests come as control requests on the pipes.
              "--permission-prompt-tool",
              "stdio",
              "--permission-mode",
              context.permission_mode.value_or("acceptEdits")};
  // A context too long for one argument (the user's instructions may be of
  // any length) is read from its file, as Claude Code offers in this mode.
  if (process::fits_in_argument(context.context)) {
    cmd.args.insert(cmd.args.end(), {"--append-system-prompt", context.context});
  } else {
    cmd.args.insert(cmd.args.end(), {"--append-system-prompt-file", path_text(context.context_file)});
    cmd.files.emplace_back(context.context_file, context.context);
  }
  cmd.args.insert(cmd.args.end(), {"--mcp-config", path_text(context.mcp_config), "--allowedTools",
                                    joined(kChatAllowedTools), "--disallowedTools", joined(context.denied_reads),
                                    "--add-dir", path_text(context.uploads_dir)});
  // Any other effort, written differently included, is left out silently.
  if (const auto& effort = context.effort) {
    for (std::string_view known : {"low", "medium", "high", "xhigh", "max"}) {
      if (*effort == known) {
        cmd.args.insert(cmd.args.end(), {"--effort", *effort});
        break;
      }
    }
  }
  if (const auto& model = context.model ? context.model : context.agent_model) {
    cmd.args.insert(cmd.args.end(), {"--model", *model});
  }
  cmd.args.insert(cmd.args.end(), context.agent_args.begin(), context.agent_args.end());
  cmd.args.insert(cmd.args.end(),
                  {context.conversation.resume ? "--resume" : "--session-id", context.conversation.id});
  return cmd;
}

bool ClaudeCode::accepts_model(std::string_view name) const {
  for (std::string_view alias : {"opus", "haiku", "fable", "sonnet", "default", "opusplan"}) {
    if (name == alias) return true;
  }
  return name.size() >= 10 && name.starts_with("claude-") && plain_model_id(name);
}

std::optional<TitleCommand> ClaudeCode::title_command(std::string_view task) const {
  constexpr std::size_t kTaskChars = 2000;
  auto program = claude_program();
  if (!program) return std::nullopt;
  TitleCommand cmd;
  cmd.program = path_text(*program);
  cmd.args = {"-p",
              "--model",
              "haiku",
              "--setting-sources",
              "",
              "--strict-mcp-config",
              "--disable-slash-commands",
              "--tools",
              "",
              "--no-session-persistence",
              "Write a short title for this coding task: at most 6 words, sentence case, in the same "
              "language as the task, no quotes and no full stop. Reply with the title only.\n\nTask: " +
                  std::string(first_chars(task, kTaskChars))};
  return cmd;
}

std::optional<TitleCommand> ClaudeCode::ask_command(std::string_view prompt,
                                                    const std::vector<std::string>& denied) const {
  auto program = claude_program();
  if (!program) return std::nullopt;
  TitleCommand cmd;
  cmd.program = path_text(*program);
  // The prompt may carry text from outside (an external board's cards):
  // whatever it asks for, the agent reads no secret.
  cmd.args = {"-p",
              "--model",
              "sonnet",
              "--tools",
              "Read,Grep,Glob,LS",
              "--permission-mode",
              "bypassPermissions",
              "--disallowedTools",
              joined(denied),
              "--strict-mcp-config",
              "--no-session-persistence"};
  // Without a prompt argument the program reads the prompt from its input:
  // the way for one too long to be an argument (a card of any length).
  if (process::fits_in_argument(prompt)) {
    cmd.args.emplace_back(prompt);
  } else {
    cmd.input = std::string(prompt);
  }
  return cmd;
}

std::string ClaudeCode::title_from_reply(std::string_view reply) const {
  constexpr std::size_t kTitleChars = 80;
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  const auto strip = [](char c) { return c == '"' || c == '\'' || c == '.'; };
  while (!line.empty() && strip(line.front())) line.remove_prefix(1);
  while (!line.empty() && strip(line.back())) line.remove_suffix(1);
  return std::string(first_chars(line, kTitleChars));
}

}  // namespace kelvo::adapters::claude
