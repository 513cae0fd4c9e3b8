/*
 * Turns a configuration and the stored approval, if there is one, into the record a user reads
 * before approving. The configuration is reduced to one digest per item and those to a single
 * fingerprint, which is compared with the approved hash to give the state. Scripts, services and
 * agents are then copied for display with their variables cut down to names. The item digests are
 * compared one by one only when an approval exists that no longer matches.
 */
#include "core/configs/trust/review.h"

#include "base/unicode.h"
#include "core/configs/trust/items.h"

namespace kelvo::configs::trust {

namespace {

std::vector<std::string> names_of(const config::TextMap& env) {
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& entry : env) names.push_back(entry.first);
  return names;
}

}  // namespace

std::optional<TrustScript> trust_script(const config::ScriptSection& section) {
  if (section_empty(section)) return std::nullopt;
  TrustScript out;
  // A blank script is left unset, yet the section is still returned for its other fields, such as
  // a `copy` list beside an empty script.
  if (section.script && !is_blank(*section.script)) out.script = section.script;
  if (section.shell) out.shell = *section.shell;
  out.copy = section.copy;
  out.symlink = section.symlink;
  return out;
}

std::vector<ConfigChange> item_changes(const TrustItems& current, const TrustItems& recorded) {
  using types::ConfigChangeKind;
  std::vector<ConfigChange> changes;
  auto change = [&changes](const std::string& name, ConfigChangeKind kind) {
    changes.push_back({name, std::string(json::enum_name(kind))});
  };
  for (const auto& [name, digest] : current) {
    const auto it = recorded.find(name);
    if (it == recorded.end()) {
      change(name, ConfigChangeKind::added);
    } else if (it->second != digest) {
      change(name, ConfigChangeKind::changed);
    }
  }
  // The first pass visits current names only, so an item that exists just in the record, such as a
  // deleted `env.OLD`, is found here.
  for (const auto& entry : recorded) {
    if (!current.contains(entry.first)) change(entry.first, ConfigChangeKind::removed);
  }
  return changes;
}

ConfigTrust review(const config::RepoConfig& config, const std::optional<Approval>& approval) {
  const TrustItems items = trust_items(config);
  const std::optional<std::string> current = fingerprint(items);
  const TrustState state =
      state_of(current, approval ? std::optional<std::string>(approval->hash) : std::nullopt);

  ConfigTrust out;
  out.status = std::string(state_name(state));
  out.hash = current;
  // Tells whether an approval is stored, whatever the state: it is also true for a configuration
  // with nothing to approve.
  out.first_time = !approval.has_value();
  out.setup = trust_script(config.setup);
  out.teardown = trust_script(config.teardown);
  for (const auto& [name, service] : config.run) {
    out.services.push_back({name, service.cmd, service.cwd, names_of(service.env)});
  }
  out.env = names_of(config.env);
  for (const auto& [id, agent] : config.agents) {
    out.agents.push_back({id, agent.cmd, agent.args, names_of(agent.env)});
  }
  if (state == TrustState::NeedsApproval && approval) {
    out.changes = item_changes(items, approval->items);
  }
  return out;
}

}  // namespace kelvo::configs::trust
