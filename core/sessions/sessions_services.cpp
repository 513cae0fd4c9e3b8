// A session's services: dev servers from `[run.<name>]` of kelvo.toml or
// defined by an agent for its own session, each in its own pseudo-terminal
// on the session's leased ports.
#include <boost/json.hpp>

#include "config/expand_vars.h"
#include "config/repo_config.h"
#include "core/db/db.h"
#include "core/git/safe_relative.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNeedsApproval =
    "The commands in this project's kelvo.toml are new or changed. Review and approve them in Kelvo "
    "(Review setup commands) first.";

// Serialises the read-modify-write of a session's stored services, so two
// agents defining services at once both keep theirs.
std::mutex session_services_mu;

}  // namespace

awaitable<Result<void>> Sessions::start_service(std::string session_id, std::string name) {
  auto row = load(session_id);
  if (!row) co_return std::move(row).error();
  const config::RepoConfig cfg = session_config(*row);
  const auto found = cfg.run.find(name);
  if (found == cfg.run.end()) {
    // The trust state is consulted when the name is not found, so a project awaiting approval gets
    // that answer instead of being told the service does not exist.
    if (trust_state(row->session.project_id, row->root_path).second == trust::TrustState::NeedsApproval) {
      co_return conflict(kNeedsApproval);
    }
    co_return Error("no [run." + name + "] in kelvo.toml");
  }
  const config::RunService& service = found->second;

  // Two starts of one session's services must not both find it stopped.
  auto lock = session_lock(session_id);
  // The guard lives until the coroutine returns, so the check for a running process, the spawn and
  // the tracking form one step for this session.
  auto guard = co_await lock->lock();

  // stop_service builds the same string to find the process, so "web" must be "run:web" in both
  // places.
  const std::string kind = "run:" + name;
  {
    // Held for this scan only, with no co_await inside: a coroutine may resume on another thread,
    // while a std::mutex must be released by the thread that locked it.
    std::lock_guard runtime_guard(runtime_mu_);
    if (auto it = runtime_.find(session_id); it != runtime_.end()) {
      for (const auto& p : it->second.procs) {
        // A process that has exited does not count, so the service can be started again. Starting
        // one that still runs succeeds without a second process.
        if (p->kind() == kind && !p->exit_code()) co_return ok();
      }
    }
  }

  fs::path cwd = row->session.worktree_path;
  if (service.cwd) {
    auto rel = git::safe_relative(*service.cwd);
    if (!rel) co_return std::move(rel).error();
    // The directory is taken relative to the worktree: "web" runs in the worktree's web folder. A
    // path that safe_relative refuses ends the start before anything is spawned.
    cwd /= *rel;
  }

  // Service variables expand against the session's own only.
  const EnvList base = base_env(*row, cfg);
  EnvList env = base;
  // Expansion reads `base`, not the growing `env`, so one service variable cannot refer to
  // another, whatever their order.
  for (const auto& [key, value] : service.env) env.emplace_back(key, config::expand_vars(value, base));

  const pty::ShellCommand shell = pty::shell_command(service.cmd, std::nullopt);
  pty::PtyCommand command;
  command.program = shell.program;
  command.args = shell.args;
  command.cwd = cwd;
  command.env = std::move(env);
  command.cols = 120;
  command.rows = 32;
  auto proc = pty_->spawn(kind, command, state_dir(session_id) / ("run-" + name + ".log"));
  if (!proc) co_return std::move(proc).error();

  if (auto tracked = track(session_id, *proc, false); !tracked) co_return std::move(tracked).error();
  // Reached only after spawning and tracking succeeded, so a failed start records no event.
  event(session_id, "service_started", boost::json::object{{"name", name}});
  publish(session_id);
  const auto ex = co_await boost::asio::this_coro::executor;
  watch_service_exit(runtime::Runtime::of(ex), session_id, *proc);
  co_return ok();
}

void Sessions::watch_service_exit(runtime::Runtime& rt, std::string session_id, std::shared_ptr<pty::Proc> proc) {
  publish_on_exit(rt, std::move(session_id), std::move(proc));
}

void Sessions::publish_on_exit(runtime::Runtime& rt, std::string session_id, std::shared_ptr<pty::Proc> proc) {
  auto self = shared_from_this();
  // The lambda captures nothing and takes its values as parameters. Those are stored in the
  // coroutine's own frame, while captures would die with the lambda when this method returns. The
  // shared pointers keep the service object and the process alive until the exit.
  auto task = [](std::shared_ptr<Sessions> svc, std::string id, std::shared_ptr<pty::Proc> p) -> awaitable<void> {
    co_await p->wait();
    svc->publish(id);
  };
  spawn_detached(rt, self, task(self, std::move(session_id), std::move(proc)), "process exit watch");
}

Result<void> Sessions::stop_service(std::string_view session_id, std::string_view name) {
  const std::string kind = "run:" + std::string(name);
  // Shared pointers are collected under the lock and killed after it is released, so the lock is
  // not held during the kills.
  std::vector<std::shared_ptr<pty::Proc>> matching;
  {
    std::lock_guard lock(runtime_mu_);
    if (auto it = runtime_.find(std::string(session_id)); it != runtime_.end()) {
      for (const auto& p : it->second.procs) {
        if (p->kind() == kind) matching.push_back(p);
      }
    }
  }
  // No match is still a success. This does not wait for the exit; the watch set up at the start
  // publishes the session again when the process is gone.
  for (auto& p : matching) p->kill();
  publish(session_id);
  return ok();
}

Result<void> Sessions::add_session_service(std::string_view session_id, std::string name,
                                           config::RunService service) {
  // One mutex serves all sessions, and it has to cover both the read and the write below.
  std::lock_guard lock(session_services_mu);
  std::map<std::string, config::RunService> services = session_services(session_id);
  // An existing service of the same name is replaced as a whole, not merged.
  services.insert_or_assign(std::move(name), std::move(service));
  // The full map is written back under one key, so the services already stored have to be
  // included. A missing cwd or url is stored as null.
  boost::json::object stored;
  for (const auto& [key, s] : services) {
    boost::json::object env;
    for (const auto& [k, v] : s.env) env[k] = v;
    stored[key] = boost::json::object{
        {"cmd", s.cmd},
        {"cwd", s.cwd ? boost::json::value(*s.cwd) : boost::json::value(nullptr)},
        {"env", std::move(env)},
        {"url", s.url ? boost::json::value(*s.url) : boost::json::value(nullptr)},
    };
  }
  auto written = db_.kv_set(std::string(kSessionServicesKey) + std::string(session_id), stored);
  // A failed write returns before the publish, so no change is announced that was not stored.
  if (!written) return written;
  // The new service shows in the session's record from now on.
  publish(session_id);
  return ok();
}

}  // namespace kelvo::sessions
