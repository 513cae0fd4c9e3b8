// The session environment and the session's effective configuration.
#include <boost/json.hpp>

#include "base/unicode.h"
#include "config/env_entries.h"
#include "config/load_repo.h"
#include "core/configs/project_configs.h"
#include "core/ports/ports.h"
#include "core/sessions/session_services.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/slugify.h"

namespace kelvo::sessions {

namespace {

// Changes only the bytes A to Z, whatever the locale; bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Only `[env]` is read, which agent-defined services never add to: the
// trusted configuration is enough.
EnvList Sessions::base_env(const SessionRow& row) {
  return base_env(row, configs_->trusted_config(row.session.project_id, row.root_path));
}

EnvList Sessions::base_env(const SessionRow& row, const config::RepoConfig& cfg) {
  const types::Session& s = row.session;
  // For an id shorter than four bytes `size() - 4` would wrap around, so such an id is taken
  // whole. A title whose slug is `fix-login` and an id ending in `7K2Q` give KELVO_SESSION the
  // value `fix-login-7k2q`.
  const std::string tail = s.id.size() >= 4 ? s.id.substr(s.id.size() - 4) : s.id;
  EnvList env{
      {"KELVO_ROOT", lossy_utf8(row.root_path)},
      {"KELVO_WORKTREE", s.worktree_path},
      {"KELVO_SESSION", slugify(s.title, 24) + "-" + lower_ascii(tail)},
      {"KELVO_SESSION_ID", s.id},
      {"KELVO_BRANCH", s.branch},
      {"KELVO_PROJECT", row.project_name},
  };
  env.reserve(env.size() + s.ports.size() + cfg.env.size());
  for (auto& pair : ports::env_pairs(s.ports)) env.push_back(std::move(pair));

  // `[env]` values see the session and port variables only, never each
  // other or the core's own environment.
  auto entries = config::env_entries(cfg.env, env);
  for (auto& pair : entries) env.push_back(std::move(pair));
  return env;
}

// A database that cannot be locked looks the same to the caller as a session without services: an
// empty map.
std::map<std::string, config::RunService> Sessions::session_services(std::string_view session_id) {
  auto conn = db().lock();
  if (!conn) return {};
  return read_session_services(*conn, session_id);
}

// Each overload supplies one more input, first the trusted configuration and then the session's
// stored services; the last one merges them without any reading.
config::RepoConfig Sessions::session_config(const SessionRow& row) {
  return session_config(row, configs_->trusted_config(row.session.project_id, row.root_path));
}

config::RepoConfig Sessions::session_config(const SessionRow& row, config::RepoConfig trusted) {
  return session_config(std::move(trusted), session_services(row.session.id));
}

// Both arguments are taken by value, so the merge changes its own copies. With `web` in the
// project and `web` and `worker` in the session, the result has the project's `web` and the
// session's `worker`.
config::RepoConfig Sessions::session_config(config::RepoConfig trusted, ServiceMap services) {
  for (auto& [name, service] : services) {
    trusted.run.try_emplace(name, std::move(service));  // the project's own entry wins
  }
  return trusted;
}

// A session that cannot be loaded counts as needing no approval, so false does not prove that the
// session exists.
bool Sessions::config_needs_approval(std::string_view session_id) {
  auto row = load(session_id);
  if (!row) return false;
  return configs_->trust_state(row->session.project_id, row->root_path).second ==
         configs::trust::TrustState::NeedsApproval;
}

}  // namespace kelvo::sessions
