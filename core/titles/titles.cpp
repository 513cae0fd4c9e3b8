#include "core/titles/titles.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "core/sessions/detach.h"
#include "core/settings/agent_programs.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::titles {

using namespace sessions;
using boost::asio::awaitable;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPromptChars = 2000;
constexpr std::size_t kTitleChars = 80;

// The first line of the reply without surrounding quotes and full stops.
std::string clean_title(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  const auto strip = [](char c) { return c == '"' || c == '\'' || c == '.'; };
  while (!line.empty() && strip(line.front())) line.remove_prefix(1);
  while (!line.empty() && strip(line.back())) line.remove_suffix(1);
  return std::string(first_chars(line, kTitleChars));
}

awaitable<void> title_task(std::shared_ptr<Sessions> self, std::string id, std::string program,
                           std::string prompt) {
  process::Command cmd;
  cmd.program = std::move(program);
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
                  std::string(first_chars(prompt, kPromptChars))};
  cmd.cwd = fs::temp_directory_path();
  cmd.timeout = std::chrono::seconds(30);
  auto result = co_await process::run(std::move(cmd));
  if (!result || !result->success()) co_return;
  const std::string title = clean_title(lossy_utf8(result->out));
  // A title is applied only when it also fits in 80 bytes.
  if (title.empty() || title.size() > kTitleChars) co_return;
  (void)self->rename(id, title);
}

}  // namespace

void Titles::generate_title_later(std::string session_id) {
  auto row = core_->load(session_id);
  if (!row) return;
  const std::string_view prompt = trim_white_space(row->session.prompt);
  if (char_count(prompt) < 12) return;
  if (!ai_titles_allowed()) return;
  auto program = programs_->claude_bin();
  if (!program) return;
  runtime::spawn(title_task(core_, std::move(session_id), std::move(*program),
                            std::string(prompt)),
                 "session title");
}

}  // namespace kelvo::titles
