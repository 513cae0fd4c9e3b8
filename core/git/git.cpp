#include "core/git/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <system_error>

#include "base/env.h"
#include "base/os_error.h"
#include "base/shown_to_caller.h"
#include "base/utf8.h"
#include "core/log/log.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/operators.h"

namespace kelvo::git {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kTarget = "kelvo_core::git";

// The fixed variables of every run, then the caller's pairs.
EnvPairs run_env(EnvPairs extra) {
  EnvPairs env{{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  for (auto& pair : extra) env.push_back(std::move(pair));
  return env;
}

process::Command git_command(const std::string& program, const fs::path& dir, std::vector<std::string> args,
                             EnvPairs env, bool record_group = false) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.cwd = dir;
  cmd.env = run_env(std::move(env));
  cmd.record_group = record_group;
  return cmd;
}

// What a failure to start git is told with: git, and the folder it runs
// in, are the user's own (a worktree removed meanwhile, git missing), so
// the caller reads why.
Error start_failure(Error error, const fs::path& dir) {
  return shown_to_caller(std::move(error).context("running git (is it installed?) in " + dir.string()));
}

// A run that must succeed, its output left as bytes; the errors of
// `Git::run`.
awaitable<Result<process::Output>> run_checked(const std::string& program, const fs::path& dir,
                                               std::vector<std::string> args, EnvPairs env,
                                               bool record_group = false) {
  std::string first = args.empty() ? std::string() : args.front();
  auto result = co_await process::run(git_command(program, dir, std::move(args), std::move(env), record_group));
  if (!result) co_return start_failure(std::move(result).error(), dir);
  if (!result->success()) {
    co_return Error::invalid("git " + first + " failed: " + std::string(trimmed(lossy_utf8(result->err))));
  }
  co_return std::move(*result);
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string git_program_from_env() { return env_text("KELVO_GIT").value_or("git"); }

Result<void> check_enterable(const fs::path& dir) {
  const auto refused = [&dir](int err) {
    return Error::invalid(os_error_text(err)).context(dir.string() + " cannot be entered");
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return ok();
    return refused(err);
  }
  if (!S_ISDIR(st.st_mode)) return ok();
  // The rights of the core's own process, as the child's chdir has them.
  if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return refused(errno);
  return ok();
}

awaitable<Result<GitOutput>> Git::run(std::vector<std::string> args, EnvPairs env) const {
  auto result = co_await run_checked(program_, dir_, std::move(args), std::move(env));
  if (!result) co_return std::move(result).error();
  co_return GitOutput{lossy_utf8(result->out), lossy_utf8(result->err)};
}

awaitable<Result<void>> Git::run_streamed(std::vector<std::string> args,
                                          std::function<void(std::string_view)> on_chunk) const {
  std::string first = args.empty() ? std::string() : args.front();
  const process::Command cmd = git_command(program_, dir_, std::move(args), {});
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = process::Child::spawn(cmd, ex);
  if (!child) co_return start_failure(std::move(child).error(), dir_);
  // Both pipes are drained at once, so a child writing much to standard
  // error never waits on a full pipe.
  auto pump_out = [&]() -> awaitable<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await child->read_stdout(buf);
      if (!n || *n == 0) co_return;
      on_chunk(std::string_view(buf.data(), *n));
    }
  };
  std::string err;
  auto pump_err = [&]() -> awaitable<void> {
    std::vector<char> buf(4096);
    for (;;) {
      auto n = co_await child->read_stderr(buf);
      if (!n || *n == 0) co_return;
      if (err.size() < 64 * 1024) err.append(buf.data(), *n);
    }
  };
  auto out_done = pump_out();
  auto err_done = pump_err();
  {
    using namespace runtime::operators;
    co_await (std::move(out_done) && std::move(err_done));
  }
  const process::ExitStatus status = co_await child->wait();
  if (!status.success()) co_return Error::invalid("git " + first + " failed: " + std::string(trimmed(lossy_utf8(err))));
  co_return ok();
}

awaitable<bool> Git::branch_exists(std::string_view name) const {
  std::vector<std::string> args{"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)};
  auto result = co_await run(std::move(args));
  co_return result.has_value();
}

namespace {

// git's lines as they come: a final line end makes no empty entry, a
// carriage return before a line feed goes, nothing else is trimmed.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    std::size_t stop = end;
    if (stop > start && out[stop - 1] == '\r') --stop;
    lines.push_back(out.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

awaitable<Result<std::vector<std::string>>> Git::branches() const {
  std::vector<std::string> args{"for-each-ref", "--format=%(refname:short)", "refs/heads"};
  auto out = co_await run(std::move(args));
  if (!out) co_return std::move(out).error();
  co_return lines_of(out->out);
}

awaitable<Result<std::string>> Git::rev_parse(std::string_view revision) const {
  constexpr std::string_view kAsCommit = "^{commit}";
  static_assert(kMaxRevisionBytes + kAsCommit.size() == 128 * 1024 - 1, "the longest revision must still fit");
  std::vector<std::string> args{"rev-parse", "--verify", "--end-of-options",
                                std::string(revision) + std::string(kAsCommit)};
  auto result = co_await run(std::move(args));
  if (!result) co_return std::move(result).error();
  co_return std::string(trimmed(result->out));
}

awaitable<Result<fs::path>> Git::common_dir() const {
  // One run answers both: the folder on the first line(s), then "true" or
  // "false" on the last. The folder is kept as git printed its bytes (not
  // decoded), so that a path that is not valid UTF-8 still names the folder
  // and the caller can tell.
  const std::string not_inside = dir_.string() + " is not inside a git repository";
  // A folder that is not there, or cannot be entered, cannot hold a
  // repository: that is the caller's to mend, not a git that cannot be
  // started.
  if (auto enterable = check_enterable(dir_); !enterable) co_return std::move(enterable).error();
  std::error_code missing;
  const auto kind = fs::status(dir_, missing).type();
  if (kind == fs::file_type::not_found) co_return Error::invalid("no such folder").context(not_inside);
  if (!missing && kind != fs::file_type::directory) co_return Error::invalid("not a folder").context(not_inside);
  std::vector<std::string> where{"rev-parse", "--path-format=absolute", "--git-common-dir",
                                 "--is-bare-repository"};
  EnvPairs no_extra;
  auto answer = co_await run_checked(program_, dir_, std::move(where), std::move(no_extra));
  if (!answer) co_return std::move(answer).error().context(not_inside);
  const std::string_view lines = trimmed(answer->out);
  const std::size_t last = lines.rfind('\n');
  if (last == std::string_view::npos) co_return Error::invalid("unexpected git dir layout");
  if (trimmed(lines.substr(last + 1)) == "true") co_return Error::invalid("bare repositories are not supported");

  const fs::path git_dir(std::string(trimmed(lines.substr(0, last))));
  if (git_dir.empty() || !git_dir.has_relative_path()) co_return Error::invalid("unexpected git dir layout");
  const fs::path top = git_dir.parent_path();
  std::error_code ec;
  fs::path canonical = fs::canonical(top, ec);
  co_return ec ? top : canonical;
}

awaitable<void> Git::remove_empty_ref_folders(std::string_view prefix) const {
  if (!prefix.starts_with("refs/") || prefix.size() == 5 || prefix.ends_with('/')) co_return;
  // Where the repository keeps that prefix: its common folder, also from a
  // linked worktree.
  std::vector<std::string> where{"rev-parse", "--path-format=absolute", "--git-path", std::string(prefix)};
  auto found = co_await run(std::move(where));
  if (!found) co_return;
  fs::path folder(std::string(trimmed(found->out)));
  for (std::string_view left = prefix; left != "refs"; left = left.substr(0, left.rfind('/'))) {
    // Not empty (a ref of the user's, or a lock of git's): it and all above
    // it stay. One that is gone already is passed.
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) co_return;
    folder = folder.parent_path();
  }
}

awaitable<bool> Git::is_dirty() const {
  std::vector<std::string> args{"status", "--porcelain"};
  auto result = co_await run(std::move(args));
  co_return result && !trimmed(result->out).empty();
}

awaitable<Result<void>> Git::worktree_add(std::string_view branch, const fs::path& path,
                                          std::string_view base,
                                          runtime::AsyncMutex::Guard registry_turn) const {
  if (!registry_turn.owns_lock()) co_return Error::internal("adding a worktree without the repository's lock");
  std::vector<std::string> args{"worktree", "add",           "--no-track",
                                "-b",       std::string(branch), "--end-of-options",
                                lossy_utf8(path.string()), std::string(base)};
  // The checkout is a child of its own (`git reset --hard`) that a kill of
  // the core does not reach: its group is recorded, so that the next start
  // ends it before it looks at what this add left.
  auto added = co_await run_checked(program_, dir_, std::move(args), {}, true);
  registry_turn.unlock();
  if (!added) co_return std::move(added).error();

  std::error_code ec;
  if (fs::exists(fs::symlink_status(path / ".gitmodules", ec))) {
    const Git inside(program_, path);
    std::vector<std::string> sub{"submodule", "update", "--init", "--recursive"};
    auto updated = co_await inside.run(std::move(sub));
    if (!updated) {
      log::warn(kTarget, "submodule init failed", {{"error", updated.error().message()}});
    }
  }
  co_return ok();
}

}  // namespace kelvo::git
