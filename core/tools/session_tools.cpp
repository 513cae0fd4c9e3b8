#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/checkpoints/checkpoints.h"
#include "core/lifecycle/setup.h"
#include "core/pty/proc.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"
#include "core/services/run_services.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/strip_ansi.h"
#include "core/tools/args.h"
#include "core/tools/define_service.h"
#include "core/tools/log_tail.h"
#include "core/tools/tools.h"
#include "json/record.h"
#include "json/writer.h"

namespace kelvo::tools {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSetupLinesOk = 5;
constexpr std::size_t kSetupLinesFailed = 40;
constexpr std::size_t kLogLinesDefault = 80;
constexpr std::size_t kLogLinesMax = 400;
constexpr auto kOutputGrace = std::chrono::seconds(2);

// Completes once the process's terminal output has ended, so that its log
// holds all of it: its exit can be known while the last of the output is
// still on its way to the log. The caller keeps `proc` alive.
awaitable<void> output_ended(pty::Proc& proc) {
  pty::Subscription sub = proc.subscribe();
  for (;;) {
    auto next = co_await sub.receiver.recv();
    if (std::holds_alternative<runtime::Closed>(next)) co_return;
  }
}

// The end of a log file without terminal escapes; the system's reason when
// it cannot be read.
awaitable<Result<std::string>> log_end(fs::path path) {
  auto read = [&path] { return read_log_end(path); };
  auto text = co_await runtime::spawn_blocking(read);
  if (!text) co_return std::move(text).error();
  co_return sessions::strip_ansi(*text);
}

Result<std::string> session_info(sessions::Sessions& core, const std::string& session_id) {
  auto session = core.get(session_id);
  if (!session) return std::move(session).error();
  bj::array ports;
  for (const std::uint16_t port : session->ports) ports.emplace_back(port);
  bj::array services;
  for (const types::ServiceInfo& s : session->services) {
    services.emplace_back(bj::object{
        {"cmd", s.cmd},
        {"name", s.name},
        {"status", json::enum_name(s.status)},
        {"url", s.url ? bj::value(*s.url) : bj::value(nullptr)},
    });
  }
  const bj::value info = bj::object{
      {"base", session->base_ref}, {"branch", session->branch},
      {"ports", std::move(ports)},  {"services", std::move(services)},
      {"title", session->title},    {"worktree", session->worktree_path},
  };
  std::string out;
  json::Writer writer(out, json::Style::Indented);
  writer.value(info);
  return out;
}

// What the service tools that act on a service answer when the agent named
// none (`name` absent, not a string, or empty).
constexpr std::string_view kNameRequired = "name is required";

// Whether the session has a service of that name: one of its effective
// configuration, or one still running under it.
Result<bool> has_service(sessions::Sessions& core, const std::string& session_id, const std::string& name) {
  auto row = core.load(session_id);
  if (!row) return std::move(row).error();
  if (core.session_config(*row).run.contains(name)) return true;
  return !core.procs().of_kind(session_id, "run:" + name).empty();
}

// The `lines` argument: a JSON integer of 0 or more, else the default; held
// between 1 and the maximum.
std::size_t log_line_count(const bj::value& args) {
  const auto* object = args.if_object();
  const bj::value* lines = object ? object->if_contains("lines") : nullptr;
  std::uint64_t count = kLogLinesDefault;
  if (lines && lines->is_uint64()) {
    count = lines->get_uint64();
  } else if (lines && lines->is_int64() && lines->get_int64() >= 0) {
    count = static_cast<std::uint64_t>(lines->get_int64());
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, kLogLinesMax));
}

// `service_define`: checks the arguments, appends the service to the
// worktree's kelvo.toml and records it for the session, then starts it.
awaitable<Result<std::string>> define_service(const Tools::Deps& d, runtime::KeyedAsyncMutex& locks,
                                              const std::string& session_id, const bj::value& args) {
  ServiceDefinition service;
  service.name = text_arg(args, "name");
  service.cmd = text_arg(args, "cmd");
  if (!valid_service_name(service.name)) co_return Error::invalid(std::string(kBadServiceName));
  if (trimmed(service.cmd).empty()) co_return Error::invalid("cmd is empty");
  if (std::string url = trimmed(text_arg(args, "url")); !url.empty()) service.url = std::move(url);
  if (std::string cwd = trimmed(text_arg(args, "cwd")); !cwd.empty()) service.cwd = std::move(cwd);

  auto row = d.core->load(session_id);
  if (!row) co_return std::move(row).error();
  const fs::path worktree = row->session.worktree_path;
  {
    // One definition at a time per worktree, from the check of the names to
    // the recorded service, so that two at once both land and a name is
    // never defined twice; the service start below waits outside.
    auto lock = locks.of(worktree.string());
    auto guard = co_await lock->lock();

    if (d.core->session_config(*row).run.contains(service.name)) {
      co_return Error::invalid(service.name + " is already defined in kelvo.toml; use service_start");
    }
    auto write = [&worktree, &service] { return add_service_to_repo_config(worktree, service); };
    auto written = co_await runtime::spawn_blocking(write);
    if (!written) co_return std::move(written).error();

    config::RunService definition;
    definition.cmd = service.cmd;
    definition.url = service.url;
    definition.cwd = service.cwd;
    auto recorded = d.services->add_session_service(session_id, service.name, std::move(definition));
    if (!recorded) co_return std::move(recorded).error();
  }

  d.core->publish(session_id);
  std::string id = session_id;
  std::string service_name = service.name;
  auto started = co_await d.services->start_service_and_wait(id, service_name);
  if (!started) co_return std::move(started).error();
  co_return *started + " Saved as [run." + service.name + "] in kelvo.toml.";
}

}  // namespace

awaitable<std::optional<Result<std::string>>> Tools::session_tool(const std::string& session_id,
                                                                  const std::string& name,
                                                                  const boost::json::value& args) {
  if (name == "session_info") co_return session_info(*d_.core, session_id);

  if (name == "service_start") {
    std::string id = session_id;
    std::string service = text_arg(args, "name");
    if (service.empty()) co_return Error::invalid(std::string(kNameRequired));
    co_return co_await d_.services->start_service_and_wait(id, service);
  }

  if (name == "setup_run") {
    std::string id = session_id;
    auto code = co_await d_.setup->run_setup(id);
    if (!code) co_return std::move(code).error();
    if (auto procs = d_.core->procs().of_kind(session_id, "setup"); !procs.empty()) {
      // Not for long: a child the script left running may keep the
      // terminal open.
      using namespace runtime::operators;
      std::shared_ptr<pty::Proc> proc = procs.back();
      co_await (output_ended(*proc) || runtime::sleep_for(kOutputGrace));
    }
    // An unreadable log only leaves the output out.
    fs::path log = d_.core->state_dir(session_id) / "setup.log";
    auto text = co_await log_end(log);
    const std::string output = last_lines(text ? *text : std::string(), *code == 0 ? kSetupLinesOk : kSetupLinesFailed);
    if (*code == 0) co_return "Setup finished.\n" + output;
    co_return Error::invalid("Setup failed (exit code " + std::to_string(*code) + "). Last output:\n" + output);
  }

  if (name == "service_define") co_return co_await define_service(d_, define_locks_, session_id, args);

  if (name == "service_stop") {
    std::string service = text_arg(args, "name");
    if (service.empty()) co_return Error::invalid(std::string(kNameRequired));
    // Telling the agent a server stopped when the session has none of that
    // name would have it believe a port is free, or a typo harmless.
    auto known = has_service(*d_.core, session_id, service);
    if (!known) co_return std::move(known).error();
    if (!*known) co_return Error::invalid("no service named " + service);
    auto stopped = d_.services->stop_service(session_id, service);
    if (!stopped) co_return std::move(stopped).error();
    co_return "Stopped " + service + ".";
  }

  if (name == "service_logs") {
    std::string service = text_arg(args, "name");
    if (service.empty()) co_return Error::invalid(std::string(kNameRequired));
    // The name becomes part of a file name: it must not lead elsewhere.
    if (!valid_service_name(service)) co_return Error::invalid(std::string(kBadServiceName));
    const std::size_t count = log_line_count(args);
    fs::path log = d_.core->state_dir(session_id) / ("run-" + service + ".log");
    auto text = co_await log_end(log);
    // The service has written nothing yet: the agent asked too early.
    if (!text) co_return Error::invalid("no logs for " + service + " yet; start it first: " + text.error().message());
    co_return last_lines(*text, count);
  }

  if (name == "checkpoint") {
    std::string id = session_id;
    std::string label = has_text(args, "label") ? text_arg(args, "label") : std::string("Saved by the agent");
    auto made = co_await d_.checkpoints->checkpoint(id, label);
    if (!made) co_return std::move(made).error();
    if (!*made) co_return std::string("Nothing changed since the last checkpoint.");
    co_return "Saved checkpoint #" + std::to_string((*made)->seq) + ".";
  }

  if (name == "set_title") {
    auto renamed = d_.core->rename(session_id, text_arg(args, "title"));
    if (!renamed) co_return std::move(renamed).error();
    co_return std::string("Renamed.");
  }

  co_return std::nullopt;
}

}  // namespace kelvo::tools
