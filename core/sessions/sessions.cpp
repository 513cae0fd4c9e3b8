// The service object, session records, publishing and run-time state.
#include "core/sessions/sessions.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "core/events/event_bus.h"
#include "core/ids/ids.h"
#include "core/log/log.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/chat/chat_proc.h"
#include "core/sessions/errors.h"
#include "core/sessions/text/unicode.h"
#include "core/sessions/time.h"
#include "config/expand_vars.h"
#include "core/git/git.h"
#include "json/writer.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;
using types::SessionStatus;

std::shared_ptr<Sessions> Sessions::create(db::Db db, fs::path data_dir,
                                           std::shared_ptr<events::EventBus> events,
                                           std::string hook_command) {
  return std::shared_ptr<Sessions>(
      new Sessions(std::move(db), std::move(data_dir), std::move(events), std::move(hook_command)));
}

Sessions::Sessions(db::Db db, fs::path data_dir, std::shared_ptr<events::EventBus> events,
                   std::string hook_command)
    : db_(std::move(db)),
      git_(git::git_program_from_env()),
      data_dir_(std::move(data_dir)),
      events_(std::move(events)),
      pty_(std::make_shared<pty::Supervisor>()),
      hook_command_(std::move(hook_command)) {}

Sessions::~Sessions() = default;

void Sessions::set_port(std::uint16_t port) {
  std::lock_guard lock(port_mu_);
  port_ = port;
}

std::uint16_t Sessions::port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

fs::path Sessions::state_dir(std::string_view session_id) const {
  return data_dir_ / "logs" / std::string(session_id);
}

std::shared_ptr<runtime::AsyncMutex> Sessions::session_lock(std::string_view session_id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = session_locks_[std::string(session_id)];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

// ---- Records ---------------------------------------------------------------

Result<SessionRow> Sessions::load(std::string_view id) {
  std::string sql(kSessionSelect);
  sql += " WHERE s.id = ?1";
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row(sql, {db::Value(id)}, session_from_row);
  if (!row) return std::move(row).error();
  if (!*row) return not_found("session");
  return std::move(**row);
}

types::Session Sessions::view_of(const SessionRow& row) {
  return session_view(row, service_states(row.session));
}

Result<types::Session> Sessions::get(std::string_view id) {
  auto row = load(id);
  if (!row) return std::move(row).error();
  return view_of(*row);
}

Result<std::vector<types::Session>> Sessions::list(bool include_archived) {
  std::string sql(kSessionSelect);
  sql += " WHERE (?1 OR s.archived_at IS NULL) ORDER BY s.updated_at DESC";
  Result<std::vector<SessionRow>> rows = [&]() -> Result<std::vector<SessionRow>> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    return conn->query(sql, {db::Value(std::int64_t{include_archived ? 1 : 0})}, session_from_row);
  }();
  if (!rows) return std::move(rows).error();

  // One reading of each project's file and of the agent-defined services
  // serves the whole list.
  std::unordered_map<std::string, config::RepoConfig> trusted;
  const auto defined = all_session_services();
  std::vector<types::Session> out;
  out.reserve(rows->size());
  for (const SessionRow& row : *rows) {
    types::Session session = service_states(row.session);
    if (session.status == SessionStatus::archived) {
      out.push_back(std::move(session));
      continue;
    }
    auto it = trusted.find(row.session.project_id);
    if (it == trusted.end()) {
      it = trusted.emplace(row.session.project_id, trusted_config(row.session.project_id, row.root_path)).first;
    }
    config::RepoConfig cfg = it->second;
    if (auto services = defined.find(row.session.id); services != defined.end()) {
      for (const auto& [name, service] : services->second) cfg.run.try_emplace(name, service);
    }
    out.push_back(session_view(row, std::move(session), cfg));
  }
  return out;
}

types::Session Sessions::service_states(types::Session session) {
  std::lock_guard lock(runtime_mu_);
  const auto it = runtime_.find(session.id);
  if (it == runtime_.end()) return session;
  session.processes.clear();
  for (const auto& proc : it->second.procs) {
    types::ProcessInfo info;
    info.id = proc->id();
    info.kind = proc->kind();
    const std::optional<int> code = proc->exit_code();
    info.status = code ? "exited" : "running";
    info.exit_code = code;
    session.processes.push_back(std::move(info));
  }
  return session;
}

namespace {

// A decimal 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

types::Session Sessions::session_view(const SessionRow& row, types::Session session) {
  if (session.status == SessionStatus::archived) return session;
  return session_view(row, std::move(session), session_config(row));
}

types::Session Sessions::session_view(const SessionRow& row, types::Session session,
                                      const config::RepoConfig& cfg) {
  if (session.status == SessionStatus::archived) return session;
  const EnvList vars = base_env(row, cfg);

  // The runtime mutex is held across the rest, so the setup status and the
  // services come from one snapshot of the session's processes.
  std::lock_guard lock(runtime_mu_);
  std::vector<std::shared_ptr<pty::Proc>> procs;
  if (auto it = runtime_.find(session.id); it != runtime_.end()) procs = it->second.procs;

  session.setup_status.reset();
  if (cfg.setup.script && !is_blank(*cfg.setup.script)) {
    std::shared_ptr<pty::Proc> setup;
    for (const auto& p : procs) {
      if (p->kind() == "setup") setup = p;
    }
    if (setup && !setup->exit_code()) {
      session.setup_status = "running";
    } else if (auto text = read_small_file(state_dir(session.id) / "setup.exit");
               text && parse_i32(trim_white_space(*text))) {
      session.setup_status = *parse_i32(trim_white_space(*text)) == 0 ? "done" : "failed";
    } else {
      std::optional<std::int64_t> code;
      if (auto conn = db_.lock()) {
        auto payload = conn->query_row(
            "SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = 'setup' "
            "ORDER BY ts DESC LIMIT 1",
            {db::Value(session.id)}, [](const db::Row& r) { return r.text(0); });
        if (payload && *payload) {
          boost::system::error_code ec;
          const boost::json::value v = boost::json::parse(**payload, ec);
          if (!ec && v.is_object()) {
            if (const auto* c = v.get_object().if_contains("exit_code"); c && c->is_int64()) {
              code = c->get_int64();
            } else if (c && c->is_uint64()) {
              code = static_cast<std::int64_t>(c->get_uint64());
            }
          }
        }
      }
      if (code) {
        session.setup_status = static_cast<std::int32_t>(*code) == 0 ? "done" : "failed";
      } else {
        session.setup_status = "pending";
      }
    }
  }

  session.services.clear();
  for (const auto& [name, service] : cfg.run) {
    const std::string kind = "run:" + name;
    std::shared_ptr<pty::Proc> latest;
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) {
      if ((*it)->kind() == kind) {
        latest = *it;
        break;
      }
    }
    types::ServiceInfo info;
    info.name = name;
    info.cmd = service.cmd;
    if (service.url) info.url = config::expand_vars(*service.url, vars);
    if (latest) {
      const std::optional<int> code = latest->exit_code();
      info.status = code ? "exited" : "running";
      info.process_id = latest->id();
      info.exit_code = code;
    } else {
      info.status = "stopped";
    }
    session.services.push_back(std::move(info));
  }
  return session;
}

void Sessions::publish(std::string_view id) {
  auto session = get(id);
  if (!session) return;
  events_->publish(types::SessionUpdatedEvent{std::move(*session)});
}

void Sessions::set_status(std::string_view id, SessionStatus status,
                          std::optional<std::string> last_error) {
  // Archiving is final: a status change racing with it must not bring an
  // archived session back.
  if (auto conn = db_.lock()) {
    (void)conn->execute(
        "UPDATE session SET status = ?1, last_error = ?2, updated_at = ?3 "
        "WHERE id = ?4 AND archived_at IS NULL",
        {db::Value(status_text(status)), db::Value(last_error), db::Value(now_ms()), db::Value(id)});
  }
  publish(id);
}

void Sessions::event(std::string_view session_id, std::string_view kind,
                     const boost::json::value& payload) {
  std::string text;
  json::Writer(text).value(payload);  // object keys in byte order
  if (auto conn = db_.lock()) {
    (void)conn->execute(
        "INSERT INTO session_event(id, session_id, ts, kind, payload_json) VALUES (?1, ?2, ?3, ?4, ?5)",
        {db::Value(new_id()), db::Value(session_id), db::Value(now_ms()), db::Value(kind),
         db::Value(text)});
  }
}

Result<void> Sessions::set_agent_session_id(std::string_view id, std::string_view agent_session_id) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto done = conn->execute("UPDATE session SET agent_session_id = ?1 WHERE id = ?2",
                            {db::Value(agent_session_id), db::Value(id)});
  if (!done) return std::move(done).error();
  return ok();
}

void Sessions::attention(std::string_view id, types::AttentionKind kind, std::string body) {
  if (auto conn = db_.lock()) {
    (void)conn->execute("UPDATE session SET unread = 1 WHERE id = ?1", {db::Value(id)});
  }
  auto session = get(id);
  if (!session) return;
  types::SessionAttentionEvent data;
  data.session_id = std::string(id);
  data.title = session->title;
  data.body = std::move(body);
  data.kind = kind;
  events_->publish(std::move(data));
  events_->publish(types::SessionUpdatedEvent{std::move(*session)});
}

Result<void> Sessions::mark_read(std::string_view id) {
  auto row = load(id);
  if (!row) return std::move(row).error();
  {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    auto done = conn->execute("UPDATE session SET unread = 0 WHERE id = ?1", {db::Value(id)});
    if (!done) return std::move(done).error();
  }
  publish(id);
  return ok();
}

// ---- Run-time state ----------------------------------------------------------

void Sessions::track(std::string_view session_id, std::shared_ptr<pty::Proc> proc, bool is_agent) {
  std::lock_guard lock(runtime_mu_);
  Runtime& rt = runtime_[std::string(session_id)];
  std::erase_if(rt.procs, [&](const std::shared_ptr<pty::Proc>& p) {
    return p->kind() == proc->kind() && p->exit_code().has_value();
  });
  rt.procs.push_back(proc);
  if (is_agent) rt.agent = std::move(proc);
}

bool Sessions::is_tracked(std::string_view session_id, const pty::Proc& proc) {
  std::lock_guard lock(runtime_mu_);
  const auto it = runtime_.find(std::string(session_id));
  if (it == runtime_.end()) return false;
  for (const auto& p : it->second.procs) {
    if (p.get() == &proc) return true;
  }
  return false;
}

std::shared_ptr<pty::Proc> Sessions::agent_proc(std::string_view session_id) {
  std::lock_guard lock(runtime_mu_);
  const auto it = runtime_.find(std::string(session_id));
  return it == runtime_.end() ? nullptr : it->second.agent;
}

std::shared_ptr<chat::ChatProc> Sessions::chat_proc(std::string_view session_id) {
  std::lock_guard lock(runtime_mu_);
  const auto it = runtime_.find(std::string(session_id));
  return it == runtime_.end() ? nullptr : it->second.chat;
}

void Sessions::shutdown() {
  std::unordered_map<std::string, Runtime> taken;
  {
    std::lock_guard lock(runtime_mu_);
    taken.swap(runtime_);
  }
  for (auto& [id, rt] : taken) {
    if (rt.chat) rt.chat->kill();
    for (const auto& proc : rt.procs) proc->kill();
  }
}

}  // namespace kelvo::sessions
