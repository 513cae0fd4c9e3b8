// Session records, their status, timeline and publishing.
#include "core/sessions/sessions.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "config/expand_vars.h"
#include "core/events/event_bus.h"
#include "core/git/git.h"
#include "core/ids/ids.h"
#include "core/log/log.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/configs/project_configs.h"
#include "core/sessions/errors.h"
#include "core/sessions/setup_status.h"
#include "core/time/clock.h"
#include "json/codec.h"
#include "json/writer.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;
using types::SessionStatus;

std::shared_ptr<Sessions> Sessions::create(runtime::Runtime& rt, db::Db db, fs::path data_dir,
                                           std::shared_ptr<events::EventBus> events, std::string hook_command,
                                           std::shared_ptr<configs::ProjectConfigs> configs) {
  return std::shared_ptr<Sessions>(new Sessions(rt, std::move(db), std::move(data_dir), std::move(events),
                                                std::move(hook_command), std::move(configs)));
}

Sessions::Sessions(runtime::Runtime& rt, db::Db db, fs::path data_dir, std::shared_ptr<events::EventBus> events,
                   std::string hook_command, std::shared_ptr<configs::ProjectConfigs> configs)
    : store_(std::move(db)),
      tasks_(rt),
      git_(git::git_program_from_env()),
      data_dir_(std::move(data_dir)),
      events_(std::move(events)),
      pty_(std::make_shared<pty::Supervisor>()),
      configs_(std::move(configs)),
      hook_command_(std::move(hook_command)),
      logs_prefix_((data_dir_ / "logs").native() + "/") {}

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

// ---- Records ---------------------------------------------------------------

Result<SessionRow> Sessions::load(std::string_view id) { return store_.load(id); }

Result<SessionRow> Sessions::load_live(std::string_view id) {
  auto row = load(id);
  if (!row) return row;
  if (auto live = refuse_archived(*row); !live) return std::move(live).error();
  return row;
}

Result<types::Session> Sessions::get(std::string_view id) {
  auto row = load(id);
  if (!row) return std::move(row).error();
  return view_of(*row);
}

namespace {

const ProcStates kNoProcs;

void note_waiting(std::set<std::string, std::less<>>& waiting, std::string_view id, SessionStatus status) {
  if (status != SessionStatus::waiting_for_input) {
    if (auto it = waiting.find(id); it != waiting.end()) waiting.erase(it);
  } else {
    waiting.emplace(id);
  }
}

// Each process's exit code, read once: a process that ends while a record
// is being built shows the same state in `processes` and `services`.
ProcStates states_of(const Procs& procs) {
  ProcStates out;
  out.reserve(procs.size());
  for (const auto& proc : procs) out.push_back(ProcState{proc, proc->exit_code()});
  return out;
}

void fill_processes(types::Session& session, const ProcStates& procs) {
  session.processes.clear();
  session.processes.reserve(procs.size());
  for (const auto& [proc, code] : procs) {
    types::ProcessInfo info;
    info.id = proc->id();
    info.kind = proc->kind();
    info.status = code ? types::ProcessStatus::exited : types::ProcessStatus::running;
    info.exit_code = code;
    session.processes.push_back(std::move(info));
  }
}

// Calls `f(name, service)` for every service of a session in ascending order
// of name: the configuration's `[run]` entries and those an agent defined for
// the session (`defined`, may be null), the configuration's own winning on
// equal names. Walking both maps spares a copy of the configuration per
// session.
template <class F>
void for_each_service(const std::map<std::string, config::RunService>& run, const ServiceMap* defined, F f) {
  auto a = run.begin();
  if (!defined) {
    for (; a != run.end(); ++a) f(a->first, a->second);
    return;
  }
  auto b = defined->begin();
  while (a != run.end() || b != defined->end()) {
    if (b == defined->end() || (a != run.end() && a->first <= b->first)) {
      if (b != defined->end() && a->first == b->first) ++b;
      f(a->first, a->second);
      ++a;
    } else {
      f(b->first, b->second);
      ++b;
    }
  }
}

}  // namespace

Result<std::shared_ptr<const PageString>> Sessions::list_body(bool include_archived) {
  ListSources now;
  // Taken first: a publish after this point tells of a change the reads
  // below may have missed.
  now.publishes = publishes_.load(std::memory_order_acquire);
  std::array<std::uint64_t, std::tuple_size_v<decltype(published_)>> published;
  for (std::size_t i = 0; i < published.size(); ++i) published[i] = published_[i].load(std::memory_order_acquire);
  auto read = store_.list_rows(include_archived);
  if (!read) return std::move(read).error();
  const std::shared_ptr<const ListCache::Rows> rows = std::move(*read);
  now.rows = rows;
  now.count = rows->size();
  RunningStates running = running_states();
  now.procs = proc_keys(running);

  std::shared_ptr<const EncodedList> kept;
  {
    std::lock_guard lock(encoded_mu_);
    kept = encoded_[include_archived ? 1 : 0];
  }
  // The rows are the same object only while the change stamp is the same.
  if (kept && kept->sources.rows.lock() == rows && kept->sources.publishes == now.publishes &&
      kept->sources.procs == now.procs && readings_current(kept->sources.readings)) {
    return kept->body;
  }

  // Each session's processes in `now.procs`.
  std::unordered_map<std::string_view, std::pair<std::uint32_t, std::uint32_t>> procs_at;
  for (std::size_t i = 0; i < now.procs.size(); ++i) {
    auto& range = procs_at.try_emplace(now.procs[i].session_id, static_cast<std::uint32_t>(i), 0).first->second;
    ++range.second;
  }
  // Each project's trusted configuration (its place in `now.configs`),
  // read once per listing; it keeps its version while it is the one the
  // last body used.
  std::unordered_map<std::string, std::uint32_t> config_at;
  std::string project_id;
  std::string root;
  const auto config_of = [&](const PackedRow& row) -> std::uint32_t {
    project_id.assign(row.project_id());
    auto at = config_at.find(project_id);
    if (at == config_at.end()) {
      root.assign(row.root_path());
      auto reading = configs_->cache().get(root);
      ListedConfig listed{project_id, configs_->trusted_view(project_id, *reading), 0};
      if (kept) {
        for (const ListedConfig& before : kept->sources.configs) {
          if (before.project_id == listed.project_id && before.trusted == listed.trusted) listed.version = before.version;
        }
      }
      if (listed.version == 0) listed.version = config_versions_.fetch_add(1, std::memory_order_relaxed) + 1;
      now.readings.emplace_back(root, std::move(reading));
      now.configs.push_back(std::move(listed));
      at = config_at.emplace(project_id, static_cast<std::uint32_t>(now.configs.size() - 1)).first;
    }
    return at->second;
  };
  const auto services_of = [](const ServicesBySession& all, const std::string& id) -> const ServiceMap* {
    const auto found = all.find(id);
    return found == all.end() ? nullptr : &found->second;
  };
  now.services = rows->services;

  // What each row's record is made from, and whether the last body's
  // record at the row's place was made from the same. A row read as
  // before has the same id and project as the last record at its place:
  // their lookups are taken from that record rather than from the row's
  // texts, which a list of thousands would otherwise touch one by one.
  const std::size_t n = rows->read.size();
  now.records.resize(n);
  std::vector<const EncodedRecord*> before(n, nullptr);
  // The last listing's configurations by their place in this one's.
  std::vector<std::optional<std::uint32_t>> config_now(kept ? kept->sources.configs.size() : 0);
  const bool any_procs = !now.procs.empty() || (kept && !kept->sources.procs.empty());
  const bool any_services = !now.services.empty() || (kept && !kept->sources.services.empty());
  std::vector<std::size_t> asking;
  std::vector<std::string> asking_ids;
  SessionRow unpacked;
  types::Session& session = unpacked.session;
  for (std::size_t i = 0; i < n; ++i) {
    const PackedRow& row = rows->read[i];
    // The row's id, read only where a lookup needs it.
    bool id_read = false;
    const auto id = [&]() -> const std::string& {
      if (!id_read) session.id.assign(row.id());
      id_read = true;
      return session.id;
    };
    EncodedRecord& record = now.records[i];
    record.row_version = rows->versions[i];
    const EncodedRecord* last = kept && i < kept->sources.records.size() ? &kept->sources.records[i] : nullptr;
    if (last && last->row_version != record.row_version) last = nullptr;
    record.published_at = last ? last->published_at : static_cast<std::uint32_t>(published_index(id()));
    record.published = published[record.published_at];
    if (any_procs) {
      if (const auto found = procs_at.find(id()); found != procs_at.end()) {
        record.procs_at = found->second.first;
        record.procs_count = found->second.second;
      }
    }
    const ListedConfig* cfg = nullptr;
    if (last ? last->config_version != 0 : row.status() != SessionStatus::archived) {
      if (last) {
        std::optional<std::uint32_t>& mapped = config_now[last->config_at];
        if (!mapped) mapped = config_of(row);
        record.config_at = *mapped;
      } else {
        record.config_at = config_of(row);
      }
      cfg = &now.configs[record.config_at];
      record.config_version = cfg->version;
    }
    const bool same = last && last->config_version == record.config_version && last->published == record.published &&
                      std::equal(kept->sources.procs.begin() + last->procs_at,
                                 kept->sources.procs.begin() + last->procs_at + last->procs_count,
                                 now.procs.begin() + record.procs_at, now.procs.begin() + record.procs_at + record.procs_count);
    if (same) {
      const ServiceMap* was = any_services ? services_of(kept->sources.services, id()) : nullptr;
      const ServiceMap* is = any_services ? services_of(now.services, id()) : nullptr;
      if ((was == nullptr) == (is == nullptr) && (!was || *was == *is)) before[i] = last;
    }
    if (!cfg) continue;
    // The setup status: kept while nothing it rests on changed (a new
    // `setup` event is asked for again, from the cache of the database's
    // reads).
    if (before[i] && !before[i]->setup_from_event) {
      record.setup = before[i]->setup;
      continue;
    }
    const auto procs = running.find(id());
    if (fill_setup_status(session, cfg->trusted, procs == running.end() ? kNoProcs : procs->second)) {
      record.setup_from_event = true;
      asking.push_back(i);
      asking_ids.push_back(id());
    }
    record.setup = session.setup_status;
  }
  if (!asking.empty()) {
    const std::vector<std::optional<std::int64_t>> codes = store_.setup_codes(asking_ids);
    for (std::size_t i = 0; i < asking.size(); ++i) {
      const bool known = i < codes.size() && codes[i];
      now.records[asking[i]].setup = known ? setup_status_of(*codes[i]) : types::SetupStatus::pending;
    }
  }

  // The records in the list's order: those that changed encoded anew
  // (into `fresh`), the others' bytes taken from the last body; each gets
  // its place in the new body.
  const std::size_t count = rows->size();
  std::string fresh;
  std::vector<std::size_t> fresh_at(count, std::string::npos);  // by place in the list
  std::size_t total = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = rows->order[i];
    EncodedRecord& record = now.records[at];
    if (i > 0) ++total;  // the comma
    record.at = total;
    const EncodedRecord* last = before[at];
    if (last && last->setup == record.setup) {
      record.size = last->size;
      total += record.size;
      continue;
    }
    before[at] = nullptr;
    // Unpacked over the last record, whose strings' room it reuses.
    rows->read[at].unpack(unpacked);
    const auto procs = running.find(session.id);
    const ProcStates& states = procs == running.end() ? kNoProcs : procs->second;
    if (!states.empty()) fill_processes(session, states);
    if (session.status != SessionStatus::archived) {
      session.setup_status = record.setup;
      fill_services(session, unpacked, now.configs[record.config_at].trusted,
                    services_of(now.services, session.id), states);
    }
    fresh_at[i] = fresh.size();
    json::write(fresh, session);
    record.size = fresh.size() - fresh_at[i];
    total += record.size;
  }
  ++total;  // the closing bracket

  // Written into the body of a list nobody holds any more (no answer is
  // being sent from it, no listing reads it), else into a new buffer: a
  // body once handed out is never written while anyone can reach it, the
  // kept list stays in its slot, whole, until the new one replaces it, and
  // a list of megabytes is not mapped and unmapped anew after every change.
  const int slot_at = include_archived ? 1 : 0;
  std::unique_ptr<PageString> reused;
  {
    std::lock_guard lock(bodies_->mu);
    std::unique_ptr<PageString>& free = bodies_->free[slot_at];
    if (free && free->capacity() >= total) reused = std::move(free);
  }
  if (reused) {
    reused->clear();
  } else {
    reused = std::make_unique<PageString>();
    reused->reserve(total + total / 64 + 64);
  }
  // The deleter runs once every holder let go: the body is the pool's
  // again (the one it held before, if any, is freed outside the lock).
  std::shared_ptr<PageString> body(reused.release(), [pool = bodies_, slot_at](PageString* done) {
    std::unique_ptr<PageString> back(done);
    {
      std::lock_guard lock(pool->mu);
      std::swap(back, pool->free[slot_at]);
    }
  });
  body->push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = rows->order[i];
    if (i > 0) body->push_back(',');
    if (const EncodedRecord* last = before[at]) {
      body->append(kept->body->data() + last->at, last->size);
    } else {
      body->append(fresh.data() + fresh_at[i], now.records[at].size);
    }
  }
  body->push_back(']');

  auto made = std::make_shared<EncodedList>();
  made->body = std::move(body);
  made->sources = std::move(now);
  std::shared_ptr<const PageString> shared = made->body;
  // Let go after the lock: it may be the last holder of its body.
  std::shared_ptr<const EncodedList> replaced;
  {
    // Concurrent makers may store in either order: each body is kept with
    // what it was made from, so an older one is only ever served while
    // that is still current.
    std::lock_guard lock(encoded_mu_);
    replaced = std::exchange(encoded_[slot_at], std::move(made));
  }
  return shared;
}

RunningStates Sessions::running_states() {
  RunningStates running;
  for (const auto& [id, procs] : procs_.snapshot()) running.emplace(id, states_of(procs));
  return running;
}

std::vector<Sessions::ProcKey> Sessions::proc_keys(const RunningStates& running) {
  std::vector<ProcKey> keys;
  for (const auto& [id, states] : running) {
    for (const auto& state : states) keys.push_back(ProcKey{id, state.proc->id(), state.exit_code});
  }
  // Sorted by session only: a session's own processes keep their order,
  // which the record shows.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const ProcKey& a, const ProcKey& b) { return a.session_id < b.session_id; });
  return keys;
}

bool Sessions::readings_current(const ReadingList& readings) {
  for (const auto& [root, reading] : readings) {
    const auto now = configs_->cache().get(root);
    if (now == reading) continue;
    // A file changed within the cache's racy window is read again on every
    // call: a new reading of the same text lists the same.
    if (now->config != reading->config || now->fingerprint != reading->fingerprint) return false;
  }
  return true;
}

bool Sessions::fill_setup_status(types::Session& session, const config::RepoConfig& cfg, const ProcStates& procs) {
  session.setup_status.reset();
  if (!cfg.setup.script || is_blank(*cfg.setup.script)) return false;
  const ProcState* setup = nullptr;
  for (const auto& p : procs) {
    if (p.proc->kind() == "setup") setup = &p;
  }
  if (setup && !setup->exit_code) {
    session.setup_status = types::SetupStatus::running;
    return false;
  }
  // The file is <state folder>/setup.exit, composed as text: listing reads
  // one per session.
  std::string file = logs_prefix_;
  file += session.id;
  file += "/setup.exit";
  if (const auto code = read_setup_exit(file)) {
    session.setup_status = setup_status_of(*code);
    return false;
  }
  return true;
}

void Sessions::fill_services(types::Session& session, const SessionRow& row, const config::RepoConfig& cfg,
                             const ServiceMap* defined, const ProcStates& procs) {
  session.services.clear();
  // Only a service with a URL needs the session's variables.
  std::optional<EnvList> vars;
  for_each_service(cfg.run, defined, [&](const std::string& name, const config::RunService& service) {
    const std::string kind = "run:" + name;
    const ProcState* latest = nullptr;
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) {
      if (it->proc->kind() == kind) {
        latest = &*it;
        break;
      }
    }
    types::ServiceInfo info;
    info.name = name;
    info.cmd = service.cmd;
    if (service.url) {
      if (!vars) vars = base_env(row, cfg);
      info.url = config::expand_vars(*service.url, *vars);
    }
    if (latest) {
      info.status = latest->exit_code ? types::ServiceStatus::exited : types::ServiceStatus::running;
      info.process_id = latest->proc->id();
      info.exit_code = latest->exit_code;
    } else {
      info.status = types::ServiceStatus::stopped;
    }
    session.services.push_back(std::move(info));
  });
}

types::Session Sessions::view_of(const SessionRow& row, const config::RepoConfig* cfg) {
  types::Session session = row.session;
  // One snapshot of the session's processes gives its processes, its setup
  // status and its services.
  const ProcStates procs = states_of(procs_.procs_of(session.id));
  fill_processes(session, procs);
  if (session.status == SessionStatus::archived) return session;
  std::optional<config::RepoConfig> read;
  if (!cfg) cfg = &read.emplace(session_config(row));
  if (fill_setup_status(session, *cfg, procs)) {
    const std::optional<std::int64_t> code = store_.latest_setup_code(session.id);
    session.setup_status = code ? setup_status_of(*code) : types::SetupStatus::pending;
  }
  fill_services(session, row, *cfg, nullptr, procs);
  return session;
}

std::mutex& Sessions::publish_lock(std::string_view id) {
  return publish_mu_[std::hash<std::string_view>{}(id) % publish_mu_.size()];
}

std::size_t Sessions::published_index(std::string_view id) const {
  // Another hash than the publish locks': sessions sharing a lock need
  // not share a counter.
  std::size_t h = 14695981039346656037ull;
  for (const char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h % published_.size();
}

void Sessions::count_publish(std::string_view id) {
  published_[published_index(id)].fetch_add(1, std::memory_order_acq_rel);
  publishes_.fetch_add(1, std::memory_order_acq_rel);
}

void Sessions::publish(std::string_view id) {
  // Two publishers of one session may read its record in one order and
  // send it in the other; then the last event would show an older state
  // than `get`. Reading and sending under one lock keeps them in order.
  std::lock_guard lock(publish_lock(id));
  count_publish(id);
  auto row = load(id);
  if (!row) return;
  events_->publish(types::SessionUpdatedEvent{published_view(*row)});
}

types::Session Sessions::published_view(const SessionRow& row) {
  // Publishers run on io threads: the project's last reading of kelvo.toml
  // serves, and a changed file is read again on the blocking pool.
  const config::RepoConfig cfg =
      session_config(row, configs_->current_trusted(row.session.project_id, row.root_path));
  return view_of(row, &cfg);
}

void Sessions::set_status(std::string_view id, SessionStatus status,
                          std::optional<std::string> last_error) {
  {
    std::lock_guard lock(status_mu_);
    (void)store_.write_status(id, status, last_error, now_ms());
    note_waiting(waiting_, id, status);
  }
  publish(id);
}

std::optional<SessionStatus> Sessions::observe(std::string_view id, const pty::Proc& proc, Signal seen,
                                               std::optional<std::string> last_error) {
  // The exit watcher reports the exit only after the exit code is stored;
  // reading the code under the same lock as that write means a decision
  // made here either lands before the exit's status or sees the exit.
  return transition(id, seen, last_error, &proc).value_or(std::nullopt);
}

std::optional<SessionStatus> Sessions::report(std::string_view id, Signal signal,
                                              std::optional<std::string> last_error) {
  return transition(id, signal, last_error, nullptr).value_or(std::nullopt);
}

Result<std::optional<SessionStatus>> Sessions::report_kept(std::string_view id, Signal signal,
                                                           std::optional<std::string> last_error) {
  return transition(id, signal, last_error, nullptr);
}

Result<std::optional<SessionStatus>> Sessions::transition(std::string_view id, Signal signal,
                                                          const std::optional<std::string>& last_error,
                                                          const pty::Proc* watched) {
  std::optional<SessionStatus> next;
  Result<void> written = ok();
  {
    std::lock_guard lock(status_mu_);
    // Input moves only a session waiting for it: most keys typed into a
    // terminal find none, and need no read.
    if (signal == Signal::Input && !waiting_.contains(id)) return std::optional<SessionStatus>();
    auto row = store_.load(id);
    if (!row) return std::optional<SessionStatus>();
    next = next_status(row->session.status, signal, watched && watched->exit_code().has_value());
    if (!next) return std::optional<SessionStatus>();
    written = store_.write_status(id, *next, last_error, now_ms());
    note_waiting(waiting_, id, *next);
  }
  publish(id);
  if (!written) return std::move(written).error();
  return next;
}

bool Sessions::waits_for_user(std::string_view id) {
  std::lock_guard lock(status_mu_);
  return waiting_.contains(id);
}

void Sessions::record_event(std::string_view session_id, std::string_view kind,
                            const boost::json::value& payload) {
  std::string text;
  json::Writer(text).value(payload);  // object keys in byte order
  store_.append_event(session_id, kind, text, now_ms());
}

Result<void> Sessions::set_agent_session_id(std::string_view id, std::string_view agent_session_id) {
  return store_.set_agent_session_id(id, agent_session_id);
}

void Sessions::attention(std::string_view id, types::AttentionKind kind, std::string body) {
  store_.mark_unread(id);
  // The record is read and both events sent in one turn of the session's
  // publish lock, like `publish`.
  std::lock_guard lock(publish_lock(id));
  count_publish(id);
  auto row = load(id);
  if (!row) return;
  std::optional<types::Session> session = published_view(*row);
  types::SessionAttentionEvent data;
  data.session_id = std::string(id);
  data.title = session->title;
  data.body = std::move(body);
  data.kind = kind;
  events_->publish(std::move(data));
  events_->publish(types::SessionUpdatedEvent{std::move(*session)});
}

Result<void> Sessions::mark_read(std::string_view id) {
  // The update's row count tells an unknown id; no load before it.
  auto done = store_.mark_read(id);
  if (!done) return std::move(done).error();
  if (!*done) return not_found("session");
  publish(id);
  return ok();
}

Result<std::string_view> Sessions::usable_title(std::string_view title) {
  const std::string_view trimmed = trim_white_space(title);
  if (trimmed.empty()) return Error::invalid("the title is empty");
  return trimmed;
}

Result<std::optional<types::Session>> Sessions::rename(std::string_view id, std::string_view title) {
  auto trimmed = usable_title(title);
  if (!trimmed) return std::move(trimmed).error();
  // Written and read back in one transaction under the publish lock (see
  // `publish`), and made into one record for both the event and the answer:
  // the answer reads kelvo.toml as `get` does, and the event shows what the
  // answer shows rather than an older reading of the file.
  std::lock_guard lock(publish_lock(id));
  auto done = store_.set_title(id, *trimmed, now_ms());
  if (!done) return std::move(done).error();
  if (!*done) return std::optional<types::Session>();
  WrittenSession& written = **done;
  count_publish(id);
  const SessionRow& row = written.row;
  const config::RepoConfig cfg = session_config(configs_->trusted_config(row.session.project_id, row.root_path),
                                                std::move(written.services));
  std::optional<types::Session> renamed(view_of(row, &cfg));
  events_->publish(types::SessionUpdatedEvent{*renamed});
  return renamed;
}

Result<std::string> Sessions::session_for_token(std::string_view token) {
  auto found = store_.id_for_token(token);
  if (!found) return std::move(found).error();
  if (!*found) return not_found("session");
  return std::move(**found);
}

std::shared_ptr<pty::Proc> Sessions::agent_proc_if_running(std::string_view session_id) {
  auto proc = procs_.agent(session_id);
  if (proc && !proc->exit_code()) return proc;
  return nullptr;
}

}  // namespace kelvo::sessions
