/*
 * Starts, watches and stops the processes behind a session's services and stores the definitions
 * made for a single session. A start looks the name up in the session's configuration, spawns the
 * command and tracks the process under the kind "run:" plus the name; a stop finds its processes
 * by that same kind. The waiting start builds on the plain one and then polls the session's
 * record, reading the log file only to explain an early exit. Stored definitions form one JSON
 * object per session, rewritten whole under a process-wide mutex.
 */
#include "core/services/run_services.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

#include "config/expand_vars.h"
#include "config/repo_config.h"
#include "core/db/db.h"
#include "core/git/safe_relative.h"
#include "core/pty/command.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/task.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/sessions/exit_watch.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/strip_ansi.h"
#include "core/configs/project_configs.h"

namespace kelvo::services {

using namespace sessions;
namespace trust = configs::trust;

namespace fs = std::filesystem;

namespace {

// Serialises the read-modify-write of a session's stored services, so two
// agents defining services at once both keep theirs.
std::mutex session_services_mu;

// The service's entry in the session's record, if listed.
Result<std::optional<types::ServiceInfo>> service_entry(Sessions& core, std::string_view session_id,
                                                        std::string_view name) {
  auto session = core.get(session_id);
  if (!session) return std::move(session).error();
  for (types::ServiceInfo& service : session->services) {
    if (service.name == name) return std::optional<types::ServiceInfo>(std::move(service));
  }
  // An unlisted service is a success holding nothing, so callers can tell it from a session that
  // could not be read.
  return std::optional<types::ServiceInfo>();
}

// The last `count` lines of the log without terminal escapes, joined by
// line feeds; empty when the log cannot be read.
std::string log_tail(const fs::path& log, std::size_t count) {
  std::ifstream in(log, std::ios::binary);
  std::ostringstream raw;
  // An unopened file inserts nothing and only sets the fail bit on `raw`, so the text stays empty
  // and no error surfaces.
  raw << in.rdbuf();
  // Escapes go before the split, so the carriage return check sees plain text. The lines below are
  // views into `text`, which must outlive them.
  const std::string text = strip_ansi(raw.str());
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A final line feed adds no empty last line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps
  // the empty one between.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

}  // namespace

awaitable<Result<std::string>> RunServices::start_service_and_wait(std::string session_id, std::string name) {
  constexpr int kChecks = 12;
  constexpr auto kInterval = std::chrono::milliseconds(250);
  constexpr std::size_t kTailLines = 25;
  if (auto started = co_await start_service(session_id, name); !started) co_return std::move(started).error();
  for (int check = 0; check < kChecks; ++check) {
    // Sleeping comes before looking, so the checks fall at about 250 ms up to 3 s after the start.
    co_await runtime::sleep_for(kInterval);
    auto entry = service_entry(*core_, session_id, name);
    if (!entry) co_return std::move(entry).error();
    // A service not listed at a check does not end the watch; only the exited status does.
    if (*entry && (*entry)->status == types::ServiceStatus::exited) {
      co_return Error::invalid(name + " exited right after starting. Last output:\n" +
                               log_tail(core_->state_dir(session_id) / ("run-" + name + ".log"), kTailLines));
    }
  }
  auto entry = service_entry(*core_, session_id, name);
  if (!entry) co_return std::move(entry).error();
  if (*entry && (*entry)->url) co_return "Started " + name + ". It will be at " + *(*entry)->url + ".";
  co_return "Started " + name + ".";
}

awaitable<Result<void>> RunServices::start_service(std::string session_id, std::string name) {
  // An archived session has no worktree to run a service in.
  auto row = core_->load_live(session_id);
  if (!row) co_return std::move(row).error();
  const config::RepoConfig cfg = core_->session_config(*row);
  const auto found = cfg.run.find(name);
  if (found == cfg.run.end()) {
    // A name can be absent because the project's commands still await approval, so that is
    // reported before calling the service undefined.
    if (core_->configs().trust_state(row->session.project_id, row->root_path).second == trust::TrustState::NeedsApproval) {
      co_return commands_need_approval();
    }
    co_return Error::invalid("no [run." + name + "] in kelvo.toml");
  }
  const config::RunService& service = found->second;

  // Two starts of one session's services must not both find it stopped.
  auto lock = core_->procs().session_lock(session_id);
  // The guard lives until the coroutine returns, so the running check, the spawn and the tracking
  // form one step for other starts of this session.
  auto guard = co_await lock->lock();

  const std::string kind = "run:" + name;
  if (core_->procs().running(session_id, kind)) co_return ok();

  fs::path cwd = row->session.worktree_path;
  if (service.cwd) {
    auto rel = git::safe_relative(*service.cwd);
    // Appending an absolute path with `/=` would discard the worktree path, so the configured
    // directory is used only in the form `safe_relative` returns.
    if (!rel) co_return std::move(rel).error();
    cwd /= *rel;
  }

  // Service variables expand against the session's own only.
  const EnvList base = core_->base_env(*row, cfg);
  EnvList env = base;
  // Values are appended behind the base entries, so a key already in `base` appears twice in the
  // list, the service's entry last.
  for (const auto& [key, value] : service.env) env.emplace_back(key, config::expand_vars(value, base));

  const pty::ShellCommand shell = pty::shell_command(service.cmd, std::nullopt);
  pty::PtyCommand command;
  command.program = shell.program;
  command.args = shell.args;
  command.cwd = cwd;
  command.env = std::move(env);
  command.cols = 120;
  command.rows = 32;
  // The log name must match the one start_service_and_wait reads its tail from.
  auto proc = core_->pty().spawn(kind, command, core_->state_dir(session_id) / ("run-" + name + ".log"));
  if (!proc) co_return std::move(proc).error();

  if (auto tracked = core_->procs().track(session_id, *proc, false); !tracked) co_return std::move(tracked).error();
  core_->record_event(session_id, "service_started", boost::json::object{{"name", name}});
  core_->publish(session_id);
  publish_on_exit(core_, session_id, *proc);
  co_return ok();
}

Result<void> RunServices::stop_service(std::string_view session_id, std::string_view name) {
  // Refused as a start is: an archived session runs nothing to stop.
  if (auto row = core_->load_live(session_id); !row) return std::move(row).error();
  // This must be built exactly as in start_service, or the lookup finds no process to kill.
  const std::string kind = "run:" + std::string(name);
  for (auto& p : core_->procs().of_kind(session_id, kind)) p->kill();
  core_->publish(session_id);
  return ok();
}

Result<void> RunServices::add_session_service(std::string_view session_id, std::string name,
                                           config::RunService service) {
  std::lock_guard lock(session_services_mu);
  std::map<std::string, config::RunService> services = core_->session_services(session_id);
  // A redefinition replaces the old entry entirely; its earlier variables are not merged in.
  services.insert_or_assign(std::move(name), std::move(service));
  boost::json::object stored;
  for (const auto& [key, s] : services) {
    boost::json::object env;
    for (const auto& [k, v] : s.env) env[k] = v;
    // An unset `cwd` or `url` is written as an explicit null, so each stored service has the same
    // four keys.
    stored[key] = boost::json::object{
        {"cmd", s.cmd},
        {"cwd", s.cwd ? boost::json::value(*s.cwd) : boost::json::value(nullptr)},
        {"env", std::move(env)},
        {"url", s.url ? boost::json::value(*s.url) : boost::json::value(nullptr)},
    };
  }
  // A failed write returns before publishing, so no change is announced that was not stored.
  auto written = core_->db().kv_set(std::string(kSessionServicesKey) + std::string(session_id), stored);
  if (!written) return written;
  // The new service shows in the session's record from now on.
  core_->publish(session_id);
  return ok();
}

}  // namespace kelvo::services
