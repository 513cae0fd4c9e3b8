#include "core-bin/serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api-types/event.h"
#include "base/os_error.h"
#include "core-bin/hook_command.h"
#include "core-bin/instance_lock.h"
#include "core-bin/loopback_listener.h"
#include "core-bin/pretty_json.h"
#include "core/account/account_service.h"
#include "core/app/app_state.h"
#include "core/app/services.h"
#include "core/board/board.h"
#include "core/boardsync/board_sync.h"
#include "core/onboarding/onboarding.h"
#include "core/app/version.h"
#include "core/chat/chat.h"
#include "core/auth/local_auth.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/git/git.h"
#include "core/host/host_identity.h"
#include "core/lifecycle/archive.h"
#include "core/lifecycle/recovery.h"
#include "core/log/log.h"
#include "core/paths/paths.h"
#include "core/paths/private_dir.h"
#include "core/process/group_kill.h"
#include "core/process/group_record.h"
#include "core/pty/supervisor.h"
#include "core/router.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/server/server.h"
#include "core/sessions/sessions.h"
#include "core/titles/titles.h"

namespace kelvo::corebin {

namespace asio = boost::asio;
using asio::awaitable;
using namespace runtime::operators;

namespace {

constexpr auto kDrainDeadline = std::chrono::seconds(10);
// How long aborted connections get to end.
constexpr auto kAbortGrace = std::chrono::seconds(2);
// How long the exit waits for a group of background tasks to end once
// cancelled.
constexpr auto kTaskDeadline = std::chrono::seconds(5);

// Ends one group of background tasks: closed (it starts nothing more),
// cancelled and awaited, with the deadline; a task still busy past it is
// logged and left to the runtime, which drops it.
awaitable<void> end_group(runtime::TaskGroup& group, const char* what) {
  group.close();
  group.cancel_all();
  // Each awaitable named: GCC 12 mishandles temporaries inside co_await.
  auto ended = group.wait();
  auto deadline = runtime::sleep_for(kTaskDeadline);
  auto first = std::move(ended) || std::move(deadline);
  const auto which = co_await std::move(first);
  if (which.index() == 1) {
    log::warn(log::kCore, std::string(what) + " still running after the shutdown deadline; leaving them");
  }
}

// The content of core.json: how the desktop app and the command line reach
// this core.
std::string core_json(std::uint16_t port, const std::string& host_id) {
  boost::json::object o;
  o["pid"] = static_cast<std::uint32_t>(::getpid());
  o["port"] = port;
  o["version"] = app::kVersion;
  o["host_id"] = host_id;
  return pretty_json(o);
}

// The data directory holds the master token and every session's hook
// token: only its owner may enter it. A folder made by the core is private
// from the start; one that existed (given with --data-dir, or made by an
// older core) loses group and other access here. A failure leaves the
// folder as it was: the core still runs as it did before.
void make_data_dir_private(const Paths& paths) {
  auto changed = paths::make_dir_private(paths.data_dir());
  if (!changed) {
    log::warn(log::kCore, "cannot make the data dir private", {{"error", log::long_form(changed.error())}});
  } else if (*changed) {
    char was[8];
    std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(**changed));
    log::info(log::kCore, "made the data dir private",
              {{"data_dir", paths.data_dir().string()}, {"mode_was", std::string_view(was)}});
  }
}

// The data folder holds the master token, the database and the account's
// refresh token: in a git work tree that does not ignore it, a `git add`
// there commits them. Said plainly at every start, not refused: a folder a
// user keeps in a repository of theirs (a dotfiles repository of the home
// folder holds the default one) may be one they never add from, and such
// repositories usually ignore what they do not track. Whether git would
// take the token in is git's own answer (`check-ignore`); a folder git
// cannot tell about (no work tree, no git) is left alone.
awaitable<void> warn_if_in_work_tree(const Paths& paths) {
  const std::string program = git::git_program_from_env();
  // (Each Git named: GCC 12 mishandles temporaries inside co_await.)
  const git::Git in_data(program, paths.data_dir());
  std::vector<std::string> top_args{"rev-parse", "--show-toplevel"};
  auto top = co_await in_data.run(std::move(top_args));
  if (!top) co_return;
  const std::string work_tree(git::trimmed(top->out));
  if (work_tree.empty()) co_return;
  const git::Git in_work_tree(program, work_tree);
  std::vector<std::string> ignored_args{"check-ignore", "-q", "--", paths.core_token().string()};
  auto ignored = co_await in_work_tree.run(std::move(ignored_args));
  if (ignored) co_return;
  log::warn(log::kCore,
            "the data dir is inside a git work tree that does not ignore it: a `git add` there would commit the "
            "master token, the database and the account's sign-in; ignore it in that repository or choose another "
            "data dir",
            {{"data_dir", paths.data_dir().string()}, {"work_tree", work_tree}});
}

// Every connection, agent terminal, pipe and database file takes a
// descriptor; the usual soft limit of 1,024 would let a few idle local
// connections lock everyone out. The hard limit is what the system allows.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) return;
  const auto from = static_cast<std::uint64_t>(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::warn(log::kCore, "could not raise the open-file limit",
              {{"limit", from}, {"error", os_error_text(errno)}});
    return;
  }
  log::info(log::kCore, "raised the open-file limit",
            {{"from", from}, {"to", static_cast<std::uint64_t>(lim.rlim_cur)}});
}

enum class StopReason { signal, api };

awaitable<StopReason> wait_for_stop(asio::signal_set& signals, bool signals_ok, runtime::Notify& shutdown) {
  auto by_signal = [&]() -> awaitable<void> {
    // Without signal handlers there is nothing to wait for: shut down at once.
    if (signals_ok) co_await signals.async_wait(asio::use_awaitable);
  };
  auto r = co_await (by_signal() || shutdown.notified());
  co_return r.index() == 0 ? StopReason::signal : StopReason::api;
}

}  // namespace

awaitable<Result<void>> run_core(CoreOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Installed before anything else, so that a signal that arrives during
  // start-up ends the core cleanly once it serves instead of killing it.
  asio::signal_set signals(ex);
  boost::system::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  bool signals_ok = !sig_ec;
  signals.add(SIGTERM, sig_ec);
  signals_ok = signals_ok && !sig_ec;

  raise_open_file_limit();
  // Every failure of start-up names its step and the file it concerns:
  // the reason alone ("file is not a database") tells the user nothing.

  // The data directory.
  auto paths = Paths::resolve(options.data_dir);
  if (!paths) co_return std::move(paths).error();
  make_data_dir_private(*paths);
  // One core per data directory.
  auto lock = InstanceLock::acquire(*paths);
  if (!lock) co_return std::move(lock).error();
  // What the sessions' programs left running when a core was killed outright
  // ends before anything starts: an agent of the last run would otherwise
  // edit a worktree beside the one started for the same session.
  auto end_leftovers = [dir = paths->groups_dir()] { return process::end_recorded_groups(dir); };
  if (const std::size_t ended = co_await runtime::spawn_blocking(end_leftovers); ended > 0) {
    log::info(log::kCore, "ended what the previous run's programs left running", {{"groups", ended}});
  }
  process::record_groups_in(paths->groups_dir());
  // ... and what they leave when this core ends ends with it, however it
  // ends: a guard, this program in its guard mode, outlives it to end them
  // (where the core's child is only a launcher, the program itself).
  process::Command guard;
  guard.program = "/proc/self/exe";
  guard.args = {std::string(kGroupGuardCommand)};
  if (auto guarded = process::guard_groups_with(std::move(guard)); !guarded) {
    log::warn(log::kCore, "cannot start the guard of agent process groups; what they leave ends at the next start",
              {{"error", log::long_form(guarded.error())}});
  }
  co_await warn_if_in_work_tree(*paths);
  // The folder of the sessions' state (their terminal logs among it).
  if (auto made = paths::create_private_dirs(paths->logs_dir()); !made) co_return std::move(made).error();
  // The database.
  auto db = db::Db::open(paths->db_file());
  if (!db) co_return std::move(db).error().context("opening database " + paths->db_file().string());
  // Who this installation is.
  auto host = host::HostIdentity::load_or_create(*db, types::HostKind::local);
  if (!host) co_return std::move(host).error().context("loading the host identity");
  auto host_ptr = std::make_shared<const host::HostIdentity>(*host);
  // Local access control, with a new master token in core.token.
  auto auth = auth::LocalAuth::init(*db, paths->core_token());
  if (!auth) co_return std::move(auth).error();
  // The event bus.
  auto events = std::make_shared<events::EventBus>();
  // The account service.
  auto account_options = account::AccountOptions::from_env(options.device_kind);
  auto store = account::KeyStore::make("account:" + host->id, paths->data_dir(), account_options.file_store);
  auto account = account::AccountService::make(std::move(account_options), *db, std::move(store), host->id, events,
                                               &runtime::Runtime::of(ex));
  if (!account) co_return std::move(account).error().context("starting the account service");
  // The listener.
  auto listener = bind_loopback(ex, options.port);
  if (!listener) co_return std::move(listener).error();
  boost::system::error_code ep_ec;
  auto endpoint = listener->local_endpoint(ep_ec);
  if (ep_ec) co_return Error(ep_ec.message());
  const std::uint16_t port = endpoint.port();
  // Before anything can see it: the host and origin checks and the login
  // link need the port actually bound.
  (*auth)->set_port(port);
  // What agents' hooks run.
  const std::string hook = hook_command();
  // The session service, told the port its agents call back on.
  auto services = app::make_services(runtime::Runtime::of(ex), *db, paths->data_dir(), events, hook);
  services->sessions->set_port(port);
  services->titles->set_ai_titles_allowed(options.ai_titles_allowed);
  // Nothing of the previous run is alive: put the stored sessions in
  // line with that before any request is served.
  auto recovered = services->recovery->recover();
  if (!recovered) co_return std::move(recovered).error().context("recovering the sessions of the previous run");
  // The board follows finished turns from here on, and linked boards are
  // synced automatically.
  services->board->start_board_watcher();
  services->boardsync->start_loop();
  if (recovered->reset > 0) {
    log::info(log::kCore, "sessions from a previous run marked idle", {{"recovered", recovered->reset}});
  }

  // The application state.
  app::AppState app{*db, events, *auth, *account, host_ptr, services, std::make_shared<runtime::Notify>()};

  // How to reach this core.
  if (auto written = paths::write_private(paths->core_json(), core_json(port, host->id)); !written) {
    // The sync loop ends here, not in the runtime's teardown.
    co_await end_group(services->boardsync->tasks(), "board sync tasks");
    co_return std::move(written).error();
  }
  // Ready: the log line, then the one line a launcher waits for.
  log::info(log::kCore, "kelvo-core started",
            {{"port", port}, {"data_dir", paths->data_dir().string()}, {"host_id", host->id}});
  std::printf("kelvo-core listening on http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  // The account loop.
  account::AccountService::spawn_refresh_loop(*account);
  // The HTTP application.
  server::ServerOptions http_options;
  http_options.connection_executor = [rt = &runtime::Runtime::of(ex)] { return rt->connection_executor(); };
  server::Server http(std::move(*listener), router(app), std::move(http_options));
  // Clients following the event stream learn the core is up.
  events->publish(types::LogEvent{"info", "core ready"});
  // Serving until asked to stop.
  http.start();
  // Ready cards (those recovery gave back among them) wait for a dispatch
  // pass; nothing else would ask for one until another card is made Ready.
  for (const std::string& project_id : recovered->with_ready_cards) services->board->dispatch_later(project_id);
  // What archived sessions left on disk goes now, as their archive would
  // have removed it (a worktree with changes is kept, unless that archive
  // agreed to discard them).
  for (const auto& left : recovered->left_behind) {
    services->sessions->tasks().spawn(
        [archiver = services->archiver, left]() -> awaitable<void> {
          auto done = co_await archiver->archive(left.session_id, left.discard_changes, left.delete_branch);
          if (!done) {
            log::warn(log::kCore, "archive cleanup failed",
                      {{"session", left.session_id}, {"error", log::long_form(done.error())}});
          }
        },
        "archive cleanup again");
  }
  // Every client lists the sessions first: the list is made now, beside
  // start-up rather than before it, so that the first answer is usually a
  // kept one rather than a read of every row. A failure here is the list's
  // to report, later.
  services->sessions->tasks().spawn(
      [sessions = services->sessions]() -> awaitable<void> {
        auto make = [sessions] { (void)sessions->list_body(false); };
        co_await runtime::spawn_blocking(make);
      },
      "session list warm-up");
  auto reason = co_await wait_for_stop(signals, signals_ok, *app.shutdown);
  log::info(log::kCore, reason == StopReason::signal ? "shutting down" : "shutdown requested via API");

  http.stop();
  auto drained = co_await (http.drained() || runtime::sleep_for(kDrainDeadline));
  if (drained.index() == 1) {
    log::warn(log::kCore, "connections still open after the shutdown deadline; closing them",
              {{"connections", http.connection_count()}});
    http.abort();
    // Closed at once, they still need the runtime to finish: no connection
    // is left running when the sessions go.
    co_await (http.drained() || runtime::sleep_for(kAbortGrace));
  }

  // Exit sequence: everything the sessions run is told to stop, then the
  // record of this run goes; the lock is released last, when `lock` goes.
  //
  // Background tasks belong to task groups and end here, group by group, in
  // this order. Each group is closed (it starts nothing more), cancelled and
  // awaited before the next, with a deadline as the connections had: a task
  // still busy in a blocking job past it is logged and left to the runtime,
  // which drops it.
  //   1. Loops that start work of their own (the board sync loop, its
  //      requested syncs and pushes, which create and move cards; then the
  //      board's watcher, dispatch, reviews and assistance; the account
  //      loop, device sign-ins and the browser opener), right after the
  //      connections: no new session work begins behind the steps below.
  //   2. The session services' tasks (setup runs, watchers of agents and
  //      services, checkpoints, archive clean-ups, titles), right after their
  //      processes are stopped, so that a watcher sees its process's exit,
  //      and before the supervisor drops the waits for exits, which would
  //      end those tasks unfinished.
  //   3. The chat service's readers, one per chat process (stopped in step
  //      2 with the rest).
  co_await end_group(services->boardsync->tasks(), "board sync tasks");
  // The reapers of programs started on the desktop (editors, the file
  // manager) go with the loops: they leave those programs running.
  co_await end_group(services->onboarding->tasks(), "desktop program reapers");
  co_await end_group(services->board->tasks(), "board tasks");
  co_await end_group(*(*account)->tasks(), "account tasks");
  services->sessions->procs().shutdown();
  co_await end_group(services->sessions->tasks(), "session tasks");
  co_await end_group(services->chat->tasks(), "chat readers");
  // The processes' own threads outlive the runtime (a killed child is still
  // being reaped, a grandchild may hold its terminal): from here on they
  // must wake no task, or they would reach into a runtime that is gone once
  // `run_core` has returned.
  services->sessions->pty().shutdown();
  // The stopped process groups had their SIGTERM; a member that ignores it
  // gets its SIGKILL before the core goes, not never.
  auto group_kills = [] { process::await_group_kills(); };
  co_await runtime::spawn_blocking(group_kills);
  std::error_code rm_ec;
  std::filesystem::remove(paths->core_json(), rm_ec);
  co_return ok();
}

}  // namespace kelvo::corebin
