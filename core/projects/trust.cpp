#include "core/projects/trust.h"

#include <boost/json.hpp>

#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/configs/project_configs.h"
#include "core/projects/projects.h"
#include "core/sessions/sessions.h"
#include "core/configs/trust/items.h"
#include "core/time/clock.h"

namespace kelvo::projects {

using namespace sessions;
namespace trust = configs::trust;

Result<types::Project> Trust::approve_config(std::string_view project_id, std::string_view fingerprint) {
  auto p = core_->configs().project_row(project_id);
  if (!p) return std::move(p).error();
  // The items recorded are those of the very reading compared with what the
  // user reviewed: reading the file again could approve a version nobody
  // saw.
  // The file as it is now, never a reading kept from before.
  core_->configs().cache().drop(p->root_path);
  const trust::TrustItems items = trust::trust_items(core_->configs().cache().get(p->root_path)->config);
  const std::optional<std::string> current = trust::fingerprint(items);
  if (!current) return Error::invalid("kelvo.toml has no commands to approve");
  if (*current != fingerprint) return conflict("kelvo.toml changed since you reviewed it; review it again");
  auto recorded = core_->db().kv_set(trust::approval_key(p->id), trust::approval_value(*current, items, now_ms()));
  if (!recorded) return std::move(recorded).error();
  publish_config_change(p->id);
  return projects_->project(p->id);
}

Result<types::ConfigTrust> Trust::config_trust(std::string_view project_id) {
  auto p = core_->configs().project_row(project_id);
  if (!p) return std::move(p).error();
  return trust::review(core_->configs().cache().get(p->root_path)->config, core_->configs().stored_approval(p->id));
}

void Trust::publish_config_change(std::string_view project_id) {
  core_->events().publish(types::ProjectsChangedEvent{});
  auto ids = core_->store().live_ids_of_project(project_id);
  if (!ids) return;
  for (const std::string& id : *ids) core_->publish(id);
}

}  // namespace kelvo::projects
