/*
 * Decides which configuration of a project may be used by joining two sources: the file's reading
 * from the cache and the approval kept in the database. The reading carries its fingerprint,
 * trust_state_of compares that with the stored hash, and the resulting state decides what the
 * trusted view holds. The blocking, awaitable and non-waiting calls differ in how they obtain the
 * reading. The approval is looked up again on each call, so a newly recorded one needs no change
 * to the cache.
 */
#include "core/configs/project_configs.h"

#include <boost/json/value.hpp>

#include "core/configs/trust/items.h"
#include "core/time/clock.h"

namespace kelvo::configs {

ProjectConfigs::ProjectConfigs(db::Db db, runtime::BlockingPool* pool) : db_(std::move(db)), cache_(pool) {}

Result<ProjectRow> ProjectConfigs::project_row(std::string_view id) {
  // The lambda ends the life of the connection handle before the result is examined. An error is a
  // database failure; an empty optional means no unarchived row has this id.
  Result<std::optional<ProjectRow>> row = [&]() -> Result<std::optional<ProjectRow>> {
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    std::string sql = "SELECT ";
    sql += kProjectColumns;
    sql += " FROM project WHERE id = ?1 AND archived_at IS NULL";
    return conn->query_row(sql, {db::Value(id)}, project_from_row);
  }();
  if (!row) return std::move(row).error();
  if (!*row) return Error::not_found("project");
  return std::move(**row);
}

Result<std::vector<std::string>> ProjectConfigs::other_project_ids(std::string_view except) {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  return conn->query("SELECT id FROM project WHERE archived_at IS NULL AND id <> ?1 ORDER BY id",
                     {db::Value(except)}, [](const db::Row& r) { return r.text(0); });
}

std::optional<trust::Approval> ProjectConfigs::stored_approval(std::string_view project_id) {
  // A failed lookup, a missing row and an unusable value all come out as no approval, so a
  // database failure cannot make commands count as approved.
  auto stored = db_.kv_get(trust::approval_key(project_id));
  if (!stored || !*stored) return std::nullopt;
  return trust::parse_approval(**stored);
}

trust::TrustState ProjectConfigs::trust_state_of(std::string_view project_id, const Reading& reading) {
  const std::optional<std::string>& current = reading.fingerprint;
  if (!current) return trust::TrustState::None;
  const auto approval = stored_approval(project_id);
  return trust::state_of(current, approval ? std::optional<std::string>(approval->hash) : std::nullopt);
}

std::pair<config::RepoConfig, trust::TrustState> ProjectConfigs::trust_state(std::string_view project_id,
                                                                             const std::string& root_path) {
  const ConfigCache::Loaded reading = cache_.get(root_path);
  return {reading->config, trust_state_of(project_id, *reading)};
}

config::RepoConfig ProjectConfigs::trusted_config(std::string_view project_id, const std::string& root_path) {
  auto [cfg, state] = trust_state(project_id, root_path);
  return trust::trusted_view(std::move(cfg), state);
}

config::RepoConfig ProjectConfigs::trusted_view(std::string_view project_id, const Reading& reading) {
  return trust::trusted_view(reading.config, trust_state_of(project_id, reading));
}

boost::asio::awaitable<config::RepoConfig> ProjectConfigs::load_trusted(std::string project_id,
                                                                        std::string root_path) {
  const ConfigCache::Loaded reading = co_await cache_.load(std::move(root_path));
  co_return trusted_view(project_id, *reading);
}

config::RepoConfig ProjectConfigs::current_trusted(std::string_view project_id, const std::string& root_path) {
  // The temporary pointer lives until the end of this statement, which keeps the reading valid
  // while its view is copied out.
  return trusted_view(project_id, *cache_.current(root_path));
}

Result<void> ProjectConfigs::record_approval(std::string_view project_id, const std::string& root_path) {
  cache_.drop(root_path);
  const trust::TrustItems items = trust::trust_items(cache_.get(root_path)->config);
  // Computed from the very items stored beside it, so hash and digests describe the same reading
  // even if the file changes meanwhile.
  const std::optional<std::string> fingerprint = trust::fingerprint(items);
  // Without commands nothing is written, and an earlier approval row stays as it was.
  if (!fingerprint) return ok();
  return db_.kv_set(trust::approval_key(project_id), trust::approval_value(*fingerprint, items, now_ms()));
}

}  // namespace kelvo::configs
