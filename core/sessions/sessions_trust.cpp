// Configuration trust: whether a project's configured commands may run.
#include <boost/json.hpp>

#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/trust/items.h"
#include "core/time/clock.h"

namespace kelvo::sessions {

// A failed read gives nothing, just as an absent key does, so a database error can never stand in
// for an approval.
std::optional<trust::Approval> Sessions::stored_approval(std::string_view project_id) {
  auto stored = db_.kv_get(trust::approval_key(project_id));
  if (!stored || !*stored) return std::nullopt;
  return trust::parse_approval(**stored);
}

// A configuration without a fingerprint has nothing to approve and is `None`, whatever the
// database holds. Otherwise the current fingerprint and the stored hash, if there is one, decide
// the state.
trust::TrustState Sessions::trust_state_of(std::string_view project_id, const config::RepoConfig& cfg) {
  const std::optional<std::string> current = trust::fingerprint(cfg);
  if (!current) return trust::TrustState::None;
  const auto approval = stored_approval(project_id);
  return trust::state_of(current, approval ? std::optional<std::string>(approval->hash) : std::nullopt);
}

std::pair<config::RepoConfig, trust::TrustState> Sessions::trust_state(std::string_view project_id,
                                                                       const std::string& root_path) {
  // A copy, so that it can be moved out to the caller while the reading held by `configs_` stays
  // whole. The state is worked out from this same copy, so the two returned values belong
  // together.
  config::RepoConfig cfg = configs_.get(root_path)->config;
  const trust::TrustState state = trust_state_of(project_id, cfg);
  return {std::move(cfg), state};
}

// The configuration as callers such as `agents` should use it: `trusted_view` cuts it to what the
// trust state permits.
config::RepoConfig Sessions::trusted_config(std::string_view project_id, const std::string& root_path) {
  auto [cfg, state] = trust_state(project_id, root_path);
  return trust::trusted_view(std::move(cfg), state);
}

// Approves the present configuration without comparing it with a reviewed fingerprint and without
// publishing, unlike `approve_config`. With nothing to approve it succeeds and stores nothing.
Result<void> Sessions::record_approval(std::string_view project_id, const std::string& root_path) {
  // An approval applies to the file as it is now, never to a reading kept
  // from before.
  configs_.drop(root_path);
  const trust::TrustItems items = trust::trust_items(configs_.get(root_path)->config);
  const std::optional<std::string> fingerprint = trust::fingerprint(items);
  if (!fingerprint) return ok();
  return db_.kv_set(trust::approval_key(project_id), trust::approval_value(*fingerprint, items, now_ms()));
}

// `fingerprint` is that of the configuration the user reviewed. The approval is stored only when a
// fresh reading still gives the same one.
Result<types::Project> Sessions::approve_config(std::string_view project_id, std::string_view fingerprint) {
  auto p = project_row(project_id);
  if (!p) return std::move(p).error();
  // The items recorded are those of the very reading compared with what the
  // user reviewed: reading the file again could approve a version nobody
  // saw.
  configs_.drop(p->root_path);
  const trust::TrustItems items = trust::trust_items(configs_.get(p->root_path)->config);
  const std::optional<std::string> current = trust::fingerprint(items);
  if (!current) return Error("kelvo.toml has no commands to approve");
  // If the user reviewed a version with fingerprint A and the file now gives B, this returns a
  // conflict and any earlier approval stays as it was.
  if (*current != fingerprint) return conflict("kelvo.toml changed since you reviewed it; review it again");
  auto recorded = db_.kv_set(trust::approval_key(p->id), trust::approval_value(*current, items, now_ms()));
  if (!recorded) return std::move(recorded).error();
  // Published only once the approval is stored, so that whoever reads the trust state on this
  // event finds the new one.
  publish_config_change(p->id);
  return project(p->id);
}

// The reading is not dropped first here. A file that changes after this review is caught by
// `approve_config`, which reads afresh and compares fingerprints.
Result<trust::ConfigTrust> Sessions::config_trust(std::string_view project_id) {
  auto p = project_row(project_id);
  if (!p) return std::move(p).error();
  return trust::review(configs_.get(p->root_path)->config, stored_approval(p->id));
}

void Sessions::publish_config_change(std::string_view project_id) {
  events_->publish(types::ProjectsChangedEvent{});
  // The connection is held only inside the lambda, so the loop below publishes each session
  // without holding it.
  Result<std::vector<std::string>> ids = [&]() -> Result<std::vector<std::string>> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    return conn->query("SELECT id FROM session WHERE project_id = ?1 AND archived_at IS NULL",
                       {db::Value(project_id)}, [](const db::Row& r) { return r.text(0); });
  }();
  // Without the ids the sessions' events are left out; the projects event has already gone.
  if (!ids) return;
  for (const std::string& id : *ids) publish(id);
}

}  // namespace kelvo::sessions
