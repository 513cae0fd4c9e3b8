#include "core/titles/titles.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::titles {

using namespace sessions;
using boost::asio::awaitable;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleChars = 80;

// `adapter` is a built-in one: it outlives the task.
// `created_title` is the session's title when the task began: a title the
// user or the agent gave meanwhile wins over the generated one.
awaitable<void> title_task(std::shared_ptr<Sessions> core, std::string id, std::string created_title,
                           const adapters::AgentAdapter* adapter, adapters::TitleCommand command,
                           std::chrono::milliseconds limit) {
  process::Command cmd;
  cmd.program = std::move(command.program);
  cmd.args = std::move(command.args);
  cmd.cwd = fs::temp_directory_path();
  cmd.timeout = limit;
  auto result = co_await process::run(std::move(cmd));
  if (!result || !result->success()) co_return;
  const std::string reply = adapter->title_from_reply(lossy_utf8(result->out));
  // The rename's own rule: stripping quotes and dots may uncover white
  // space, and a blank title keeps the creation-time one.
  auto title = Sessions::usable_title(reply);
  // A title is applied only when it also fits in 80 bytes.
  if (!title || title->size() > kTitleChars) co_return;
  auto changed = core->store().set_title_if(id, *title, created_title, now_ms());
  if (changed && *changed) core->publish(id);
}

}  // namespace

void Titles::generate_title_later(std::string session_id) {
  auto row = core_->load(session_id);
  if (!row) return;
  const std::string_view prompt = trim_white_space(row->session.prompt);
  if (char_count(prompt) < 12) return;
  if (!ai_titles_allowed()) return;
  const adapters::AgentAdapter* adapter = adapters::built_in(row->session.agent);
  if (!adapter) return;
  auto command = adapter->title_command(prompt);
  if (!command) return;
  core_->tasks().spawn(title_task(core_, std::move(session_id), std::move(row->session.title), adapter,
                                  std::move(*command), title_limit_),
                       "session title");
}

}  // namespace kelvo::titles
