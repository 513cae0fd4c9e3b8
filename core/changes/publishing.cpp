/*
 * Pushes a session's branch, opens a pull request for it and asks for its state, by running git
 * and `gh` as child processes. Opening goes through push first, then lists the changed files for
 * the body, runs `gh`, reads the address from its output and stores it with the session. The
 * status call depends on that stored address. Each step returns its error at once, and what
 * earlier steps did, such as a finished push, is not undone.
 */
#include "core/changes/publishing.h"

#include <boost/json.hpp>

#include "base/unicode.h"
#include "core/adapters/which.h"
#include "core/db/db.h"
#include "core/git/git.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "core/changes/publish/pr_text.h"
#include "core/changes/publish/pr_view.h"
#include "core/changes/changes.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::changes {

using namespace sessions;

namespace fs = std::filesystem;

namespace {

// One run of `gh` in `cwd`, with prompts off. It runs to its end on the
// blocking pool even when its caller stops waiting: it may be creating the
// pull request on the server, and killing it half-way helps nobody.
awaitable<Result<process::Output>> run_gh(const std::string& gh, const std::string& cwd,
                                          std::vector<std::string> args) {
  // `gh` and `cwd` are references, and the coroutine body starts only when awaited. Both callers
  // await it in the same expression, so their values outlive the copies made here.
  process::Command cmd;
  cmd.program = gh;
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  cmd.env = {{"GH_PROMPT_DISABLED", "1"}};
  auto job = [cmd = std::move(cmd)] { return process::run_sync(cmd); };
  co_return co_await runtime::spawn_blocking(job);
}

Result<std::string> find_gh() {
  auto gh = adapters::which("gh");
  if (!gh) return Error::invalid(gh_not_installed_message());
  return gh->string();
}

}  // namespace

awaitable<Result<std::string>> Publishing::push(std::string session_id) {
  // The branch is pushed from the session's worktree, which an archived
  // session no longer has.
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();

  const git::Git repo(core_->git_program(), row->root_path);
  std::vector<std::string> remote{"remote", "get-url", "origin"};
  // Any failure of this lookup is reported as a missing remote, before a push is tried.
  if (!co_await repo.run(std::move(remote))) co_return Error::invalid("this repository has no `origin` remote");

  const std::string& branch = row->session.branch;
  const git::Git worktree(core_->git_program(), row->session.worktree_path);
  // Naming both sides, as in "kelvo/x:kelvo/x", pushes to the same name on the remote whatever the
  // user's push.default says.
  std::vector<std::string> push_args{"push", "--set-upstream", "origin", branch + ":" + branch};
  auto pushed = co_await worktree.run(std::move(push_args));
  if (!pushed) co_return std::move(pushed).error();

  // git reports a push mostly on stderr, so both streams are joined. The trimmed view points into
  // that temporary string and must be copied within this statement.
  std::string output(trim_white_space(pushed->out + pushed->err));
  core_->record_event(session_id, "push", boost::json::object{{"branch", branch}});
  co_return output;
}

awaitable<Result<types::Session>> Publishing::create_pr(std::string session_id, types::CreatePr request) {
  // Looked up before the push, so a machine without `gh` gets its error with the remote still
  // untouched.
  auto gh = find_gh();
  if (!gh) co_return std::move(gh).error();
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();

  auto pushed = co_await push(session_id);
  if (!pushed) co_return std::move(pushed).error();

  auto files = co_await changes_->changed_files(session_id);
  // The list serves only the generated body, so failing to get it does not stop the pull request.
  const std::vector<git::ChangedFile> listed = files ? std::move(*files) : std::vector<git::ChangedFile>{};
  const types::Session& s = row->session;
  const std::string title = pr_title(request.title, s.title);
  // Unlike the title, a body that was sent is used even when it is empty.
  const std::string body = request.body ? *request.body : generated_pr_body(s.prompt, listed, s.agent);

  // The branch is passed by name because `gh` runs in the repository's root, not in the session's
  // worktree.
  std::vector<std::string> args = gh_pr_create_args(s.branch, s.base_ref, title, body, request.draft);
  auto ran = co_await run_gh(*gh, row->root_path, std::move(args));
  if (!ran) co_return std::move(ran).error().context("running gh");
  if (!ran->success()) {
    co_return Error::invalid("gh pr create failed: " + std::string(trim_white_space(process::lossy_utf8(ran->err))));
  }
  auto url = pr_url_from_output(process::lossy_utf8(ran->out));
  if (!url) co_return Error::invalid("gh did not print a PR URL");

  if (auto stored = core_->store().set_pr_url(session_id, *url, now_ms()); !stored) {
    co_return std::move(stored).error();
  }
  core_->record_event(session_id, "pr_created", boost::json::object{{"url", *url}});
  core_->publish(session_id);

  // `row` was loaded before the address was stored; the returned view needs a fresh one.
  auto again = core_->load(session_id);
  if (!again) co_return std::move(again).error();
  co_return core_->view_of(*again);
}

awaitable<Result<types::PrStatus>> Publishing::pr_status(std::string session_id) {
  auto gh = find_gh();
  if (!gh) co_return std::move(gh).error();
  // `load`, not `load_live`: the query runs from the repository's root and needs no worktree, so
  // an archived session can still be asked about.
  auto row = core_->load(session_id);
  if (!row) co_return std::move(row).error();
  if (!row->session.pr_url) co_return Error::invalid("no pull request for this session yet");

  std::vector<std::string> args{"pr", "view", *row->session.pr_url, "--json",
                                "url,state,isDraft,statusCheckRollup"};
  auto ran = co_await run_gh(*gh, row->root_path, std::move(args));
  if (!ran) co_return std::move(ran).error();
  if (!ran->success()) {
    co_return Error::invalid("gh pr view failed: " + std::string(trim_white_space(process::lossy_utf8(ran->err))));
  }
  co_return parse_pr_view(process::lossy_utf8(ran->out));
}

}  // namespace kelvo::changes
