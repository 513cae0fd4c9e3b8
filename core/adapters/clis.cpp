#include "core/adapters/clis.h"

#include "base/env.h"
#include "base/unicode.h"
#include "core/adapters/common.h"
#include "core/adapters/hook_words.h"
#include "core/adapters/which.h"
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
  if (context.resume) append(args, {"resume", context.resume_id.value_or("--last")});
  append(args, {"-c", codex_notify_setting(context.hook_command)});
  if (s->parts.model) append(args, {"-m", *s->parts.model});
  append(args, s->parts.args);
  // After "--", so that a prompt beginning with "-" is never read as an option.
  if (s->prompt) append(args, {"--", context.prompt});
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
  append(args, {"--", context.prompt});
  return cmd;
}

namespace {

constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";  // "───"

// The rows [first, last] of the block of non-empty rows that ends at or
// above `from`: the output a turn left just above a program's input box.
std::pair<int, int> block_above(const std::vector<std::string_view>& rows, int from) {
  int last = from;
  while (last >= 0 && rows[static_cast<std::size_t>(last)].empty()) --last;
  int first = last;
  while (first > 0 && !rows[static_cast<std::size_t>(first - 1)].empty()) --first;
  return {first, last};
}

}  // namespace

ScreenReading Codex::read_screen(const pty::ScreenShot& shot) const {
  // Sign-in screens, most specific first: each is told apart by its title.
  for (const char* title : {"Paste or type your API key", "Finish signing in via your browser",
                            "Sign in with ChatGPT", "Sign in another way"}) {
    if (shows(shot, title)) return {ScreenState::question, QuestionKind::sign_in, title};
  }
  if (shows(shot, "Trust this folder?")) return {ScreenState::question, QuestionKind::trust, "Trust this folder?"};
  // Its Ctrl-C during a turn asks what becomes of the task.
  if (shows(shot, "Task is still running")) {
    return {ScreenState::question, QuestionKind::other, "Task is still running"};
  }
  if (shows(shot, "esc to interrupt")) return {ScreenState::working};

  // The prompt box: a row starting with "›" between two rules, and below
  // it the model and folder ("<model> <effort> · <folder>"), which the
  // screen it shows while it loads (and loses keys) does not have yet.
  const auto rows = trimmed_rows(shot);
  const int bottom = last_row_starting(rows, kRule);
  const int top = bottom > 0 ? last_row_starting(rows, kRule, bottom - 1) : -1;
  if (top < 0) {
    // A program that quit before its first screen prints why, alone.
    if (const int at = last_row_starting(rows, "Error "); at >= 0) {
      return {ScreenState::error, QuestionKind::other, std::string(rows[static_cast<std::size_t>(at)])};
    }
    return {};
  }
  bool ready = false;
  for (std::size_t i = static_cast<std::size_t>(bottom) + 1; i < rows.size(); ++i) {
    if (rows[i].find(" \xc2\xb7 ") != std::string_view::npos) ready = true;  // " · "
  }
  if (!ready) return {};

  // What its last turn left above the box: a banner ("■ ...") is a failed
  // turn, unless it tells of the user's interruption.
  const auto [first, last] = block_above(rows, top - 1);
  if (last >= 0) {
    const std::string_view head = rows[static_cast<std::size_t>(first)];
    constexpr std::string_view kBanner = "\xe2\x96\xa0 ";  // "■ "
    if (head.starts_with(kBanner) && !head.starts_with("\xe2\x96\xa0 Conversation interrupted")) {
      std::string words = words_of_rows(shot, first, last + 1);
      return {ScreenState::error, QuestionKind::other, words.substr(kBanner.size())};
    }
  }
  return {ScreenState::prompt};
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
  // Joined to its option: a separate value beginning with "-" would be
  // taken for an option and leave "-i" without its value.
  if (s->prompt) args.push_back("--prompt-interactive=" + context.prompt);
  return finish(std::move(*s));
}

ScreenReading Gemini::read_screen(const pty::ScreenShot& shot) const {
  // Its trust question and its sign-in (the choice of a method, the key,
  // the code from the browser, the wait for the browser): the one drawn
  // lowest is the one it asks now, an earlier one may still stand above.
  struct Dialog {
    const char* title;
    QuestionKind kind;
  };
  static constexpr Dialog kDialogs[] = {{"Do you trust the files in this folder?", QuestionKind::trust},
                                        {"Enter Gemini API Key", QuestionKind::sign_in},
                                        {"Enter the authorization code:", QuestionKind::sign_in},
                                        {"Logging in with Google", QuestionKind::sign_in},
                                        {"How would you like to authenticate", QuestionKind::sign_in}};
  const Dialog* asked = nullptr;
  int lowest = -1;
  for (const Dialog& d : kDialogs) {
    if (const int at = last_row_with(shot, d.title); at > lowest) {
      lowest = at;
      asked = &d;
    }
  }
  // Answered, its trust question stays drawn while it starts again, under
  // it the note that it does (which later screens leave above them).
  const auto rows = trimmed_rows(shot);
  int last_drawn = static_cast<int>(rows.size()) - 1;
  while (last_drawn >= 0 && rows[static_cast<std::size_t>(last_drawn)].empty()) --last_drawn;
  if (last_drawn >= 0 && rows[static_cast<std::size_t>(last_drawn)].find("is restarting to apply the trust changes") !=
                             std::string_view::npos) {
    return {};
  }
  if (asked) return {ScreenState::question, asked->kind, asked->title};
  if (shows(shot, "(esc to cancel")) return {ScreenState::working};

  // The input box: a row of "▄", the prompt row(s), a row of "▀".
  constexpr std::string_view kBoxTop = "\xe2\x96\x84\xe2\x96\x84\xe2\x96\x84";     // "▄▄▄"
  constexpr std::string_view kBoxBottom = "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80";  // "▀▀▀"
  const int top = last_row_starting(rows, kBoxTop);
  if (top < 0 || top + 1 >= static_cast<int>(rows.size()) || !rows[static_cast<std::size_t>(top) + 1].starts_with(">")) {
    return {};
  }
  // What the last turn left: the rows between the box of the user's last
  // message and the input box. A failed turn starts its banner with "✕ ",
  // and the rows up to its "ℹ" hint belong to it.
  const int message_end = top > 0 ? last_row_starting(rows, kBoxBottom, top - 1) : -1;
  for (int i = message_end + 1; i < top; ++i) {
    if (!rows[static_cast<std::size_t>(i)].starts_with("\xe2\x9c\x95 ")) continue;  // "✕ "
    int end = i + 1;
    while (end < top && !rows[static_cast<std::size_t>(end)].empty() &&
           !rows[static_cast<std::size_t>(end)].starts_with("\xe2\x84\xb9")) {  // "ℹ"
      ++end;
    }
    std::string words = words_of_rows(shot, i, end);
    return {ScreenState::error, QuestionKind::other, words.substr(std::string_view("\xe2\x9c\x95 ").size())};
  }
  return {ScreenState::prompt};
}

ScreenReading OpenCode::read_screen(const pty::ScreenShot& shot) const {
  const auto rows = trimmed_rows(shot);
  // A configuration it cannot read stops it before its first screen.
  if (const int at = last_row_with(shot, "is not valid JSON"); at >= 0) {
    return {ScreenState::error, QuestionKind::other, std::string(rows[static_cast<std::size_t>(at)])};
  }
  // Its status row under the input box starts with a bar of "■" and "⬝"
  // while it works (and retries).
  for (std::size_t i = rows.size() > 2 ? rows.size() - 2 : 0; i < rows.size(); ++i) {
    if (rows[i].starts_with("\xe2\x96\xa0") || rows[i].starts_with("\xe2\xac\x9d")) return {ScreenState::working};
  }
  // The input box ends with "╹▀▀▀".
  if (last_row_starting(rows, "\xe2\x95\xb9\xe2\x96\x80") < 0) return {};
  // The last turn ends with its footer ("▣  <agent> · <model>"); a failed
  // one has a box ("┃ ...") of the error just above it, where a turn that
  // went well has its answer.
  const int footer = last_row_starting(rows, "\xe2\x96\xa3 ");  // "▣ "
  if (footer < 0 || rows[static_cast<std::size_t>(footer)].find("interrupted") != std::string_view::npos) {
    return {ScreenState::prompt};
  }
  constexpr std::string_view kBar = "\xe2\x94\x83";  // "┃"
  int i = footer - 1;
  while (i >= 0 && rows[static_cast<std::size_t>(i)].empty()) --i;
  if (i < 0 || rows[static_cast<std::size_t>(i)] != kBar) return {ScreenState::prompt};
  --i;
  std::string words;
  for (; i >= 0 && rows[static_cast<std::size_t>(i)].starts_with(kBar) && rows[static_cast<std::size_t>(i)] != kBar; --i) {
    const std::string_view text = trim_white_space(rows[static_cast<std::size_t>(i)].substr(kBar.size()));
    words = words.empty() ? std::string(text) : std::string(text) + " " + words;
  }
  if (words.empty()) return {ScreenState::prompt};
  return {ScreenState::error, QuestionKind::other, std::move(words)};
}

types::AgentInfo OpenCode::info() const {
  return cli_info(id(), name(), which("opencode"), {}, false);
}

Result<LaunchSpec> OpenCode::launch(const LaunchContext& context) const {
  auto s = start(context, name(), "opencode");
  if (!s) return std::move(s).error();
  auto& args = s->spec.args;
  if (s->parts.model) append(args, {"-m", *s->parts.model});
  if (context.resume) args.push_back("--continue");  // a recorded id is not used
  append(args, s->parts.args);
  // Joined to its option, as for Gemini: a prompt beginning with "-" stays the value.
  if (s->prompt) args.push_back("--prompt=" + context.prompt);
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
