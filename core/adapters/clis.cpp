#include "core/adapters/clis.h"

#include "base/env.h"
#include "base/unicode.h"
#include "core/adapters/codex_conversation.h"
#include "core/adapters/common.h"
#include "core/adapters/gemini_trust.h"
#include "core/adapters/hook_words.h"
#include "core/adapters/opencode_conversation.h"
#include "core/adapters/which.h"
#include "core/ids/ids.h"
#include "core/process/arg_limit.h"
#include "json/writer.h"

namespace kelvo::adapters::clis {
namespace {

// The program found on the PATH and the parts shared by every launch.
struct Start {
  LaunchSpec spec;
  LaunchParts parts;
  bool prompt;  // the prompt is to be passed on
};

Result<Start> start(const LaunchContext& context, std::string_view name, std::string_view program) {
  auto found = which(program);
  if (!found) return not_installed(name, program);
  Start s;
  s.spec.program = path_text(*found);
  s.parts = launch_parts(context.model, context.agent_config);
  s.prompt = !context.resume && prompt_present(context.prompt);
  return s;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

// Whether Gemini, started in `worktree` with the adapter's `env` over the
// core's own, will ask to trust it: as Gemini sees the folder, its links
// resolved.
bool asks_trust(const std::filesystem::path& worktree, const std::vector<std::pair<std::string, std::string>>& env) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(worktree, ec);
  if (ec) folder = worktree.lexically_normal();
  return gemini_asks_trust(folder, gemini_trust_of(env));
}

LaunchSpec finish(Start&& s) {
  s.spec.env = std::move(s.parts.env);
  return std::move(s.spec);
}

}  // namespace

std::optional<std::filesystem::path> codex_program() {
  if (auto bin = env_text("KELVO_CODEX_BIN")) return std::filesystem::path(*bin);
  return which("codex");
}

std::string codex_notify_setting(std::string_view hook_command) {
  std::string out = "notify=";
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& word : hook_command_words(hook_command)) writer.string(word);
  writer.end_array();
  return out;
}

types::AgentInfo Codex::info() const {
  return cli_info(id(), name(), which("codex"), {"gpt-5.5-codex", "gpt-5.5"}, true);
}

bool Codex::accepts_model(std::string_view name) const {
  return !name.empty() &&
         (name.starts_with("gpt-") || name.starts_with("o") || name.starts_with("codex")) &&
         plain_model_id(name);
}

Result<LaunchSpec> Codex::launch(const LaunchContext& context) const {
  auto s = start(context, name(), "codex");
  if (!s) return std::move(s).error();
  auto& args = s->spec.args;
  if (context.resume) {
    // Its own conversation, never "--last" (older versions take the latest
    // of any folder: another session's); without one, a new conversation.
    codex::ConversationSearch search;
    search.sessions_folder = codex::sessions_folder(s->parts.env);
    search.worktree = context.worktree;
    if (auto made = ids::made_ms(context.session_id)) search.since_ms = static_cast<std::int64_t>(*made);
    search.recorded = context.resume_id;
    if (auto own = codex::own_conversation(search)) {
      append(args, {"resume", *own});
      s->spec.agent_session_id = std::move(own);
    }
  }
  append(args, {"-c", codex_notify_setting(context.hook_command)});
  if (s->parts.model) append(args, {"-m", *s->parts.model});
  append(args, s->parts.args);
  // After "--", so that a prompt beginning with "-" is never read as an option.
  if (s->prompt) give_prompt(s->spec, {"--", context.prompt}, context.prompt);
  return finish(std::move(*s));
}

Result<ChatCommand> Codex::chat_command(const ChatLaunchContext& context) const {
  auto program = codex_program();
  if (!program) return not_installed("Codex", "codex");
  const auto json_string = [](std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
  };
  ChatCommand cmd;
  cmd.program = path_text(*program);
  auto& args = cmd.args;
  args.push_back("exec");
  if (context.conversation.resume) append(args, {"resume", context.conversation.id});
  append(args, {"--json", "--skip-git-repo-check"});
  const std::string mode = context.permission_mode.value_or("acceptEdits");
  if (mode == "plan") {
    append(args, {"-c", "sandbox_mode=\"read-only\""});
  } else if (mode == "bypassPermissions") {
    args.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    append(args, {"-c", "sandbox_mode=\"workspace-write\""});
  }
  if (const auto& model = context.model ? context.model : context.agent_model) append(args, {"-m", *model});
  append(args, {"-c", "mcp_servers.kelvo.command=" + json_string(context.tool_bridge)});
  append(args, {"-c", "mcp_servers.kelvo.args=[\"mcp\"]"});
  append(args, {"-c", "mcp_servers.kelvo.env.KELVO_HOOK_URL_FILE=" + json_string(path_text(context.hook_url_file))});
  append(args, context.agent_args);
  // "-" is Codex's word for a prompt on its input: the way for one too long
  // to be an argument (a long message, or the context with the user's
  // instructions).
  if (process::fits_in_argument(context.prompt)) {
    append(args, {"--", context.prompt});
  } else {
    append(args, {"--", "-"});
    cmd.input = context.prompt;
  }
  return cmd;
}

types::AgentInfo Gemini::info() const {
  return cli_info(id(), name(), which("gemini"), {"pro", "flash", "flash-lite"}, false);
}

Result<LaunchSpec> Gemini::launch(const LaunchContext& context) const {
  auto s = start(context, name(), "gemini");
  if (!s) return std::move(s).error();
  auto& args = s->spec.args;
  if (s->parts.model) append(args, {"-m", *s->parts.model});
  if (context.resume) append(args, {"--resume", context.resume_id.value_or("latest")});
  append(args, s->parts.args);
  if (s->prompt) {
    if (asks_trust(context.worktree, s->parts.env)) {
      // Given on its command line in a folder it has not been told to
      // trust, Gemini runs the prompt at once and draws its trust question
      // under the first tool call's confirmation, which takes the Enter
      // meant for the question; once trusted it starts again with the same
      // arguments and runs the prompt a second time. Typed once its prompt
      // shows (after the question), it runs once, after the answer.
      s->spec.prompt_to_type = context.prompt;
    } else {
      // Joined to its option: a separate value beginning with "-" would be
      // taken for an option and leave "-i" without its value.
      give_prompt(s->spec, {"--prompt-interactive=" + context.prompt}, context.prompt);
    }
  }
  return finish(std::move(*s));
}

namespace {

// Ctrl-U and Backspace, line by line, for a box whose Ctrl-U empties the
// line before the cursor and Backspace joins it to the line above.
std::string clear_line_by_line() {
  // More lines than a message the core types is ever likely to hold.
  constexpr int kLines = 32;
  std::string keys;
  for (int i = 0; i < kLines; ++i) keys += "\x15\x7f";
  return keys + "\x15";
}

}  // namespace

std::optional<std::string> Codex::clear_box_keys() const { return clear_line_by_line(); }

std::optional<std::string> Gemini::clear_box_keys() const { return clear_line_by_line(); }

std::optional<std::string> Gemini::menu_close_keys(std::string_view text) const {
  if (!text.starts_with('/')) return std::nullopt;
  return "\x1b";
}

types::AgentInfo OpenCode::info() const {
  return cli_info(id(), name(), which("opencode"), {}, false);
}

std::optional<std::string> OpenCode::clear_box_keys() const {
  // Line by line, more lines than a message the core types is ever likely
  // to hold.
  constexpr int kLines = 32;
  std::string keys;
  for (int i = 0; i < kLines; ++i) keys += "\x15\x7f";
  return keys + "\x15";
}

Result<LaunchSpec> OpenCode::launch(const LaunchContext& context) const {
  auto s = start(context, name(), "opencode");
  if (!s) return std::move(s).error();
  auto& args = s->spec.args;
  if (s->parts.model) append(args, {"-m", *s->parts.model});
  if (context.resume) {
    // Its own conversation, never "--continue" (the repository's latest,
    // maybe another session's); without one, a new conversation.
    opencode::ConversationSearch search;
    search.data_folder = opencode::data_folder(s->parts.env);
    search.worktree = context.worktree;
    if (auto made = ids::made_ms(context.session_id)) search.since_ms = static_cast<std::int64_t>(*made);
    search.terminal_log = context.state_dir / "agent.log";
    search.recorded = context.resume_id;
    if (auto own = opencode::own_conversation(search)) {
      append(args, {"-s", *own});
      s->spec.agent_session_id = std::move(own);
    }
  }
  append(args, s->parts.args);
  // Joined to its option, as for Gemini: a prompt beginning with "-" stays the value.
  if (s->prompt) give_prompt(s->spec, {"--prompt=" + context.prompt}, context.prompt);
  return finish(std::move(*s));
}

types::AgentInfo Aider::info() const {
  return cli_info(id(), name(), which("aider"), {"sonnet", "gpt-5.5", "deepseek"}, false);
}

Result<LaunchSpec> Aider::launch(const LaunchContext& context) const {
  auto s = start(context, name(), "aider");
  if (!s) return std::move(s).error();
  auto& args = s->spec.args;
  args.push_back("--no-auto-commits");
  if (s->parts.model) append(args, {"--model", *s->parts.model});
  if (context.resume) args.push_back("--restore-chat-history");
  append(args, s->parts.args);
  if (s->prompt) {
    // One line, submitted once: every line end becomes a space.
    std::string line = context.prompt;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    s->spec.prompt_to_type = std::move(line);
  }
  return finish(std::move(*s));
}

}  // namespace kelvo::adapters::clis
