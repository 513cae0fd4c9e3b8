// What a project's `kelvo.toml` would run, laid out for the user to review
// before approving it. Variable values never appear, only their names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api-types/trust.h"
#include "config/repo_config.h"
#include "core/configs/trust/approval.h"
#include "core/configs/trust/state.h"

namespace kelvo::configs::trust {

// The records the review fills are the API's own.
using types::ConfigChange;
using types::ConfigTrust;
using types::TrustAgent;
using types::TrustScript;
using types::TrustService;

// None for an empty section; otherwise the section as the user should see it.
std::optional<TrustScript> trust_script(const config::ScriptSection& section);

// The differences between the recorded items and the current ones: "added"
// and "changed" in ascending name order of the current items, then "removed"
// in ascending name order of the recorded ones.
std::vector<ConfigChange> item_changes(const TrustItems& current, const TrustItems& recorded);

// The review of `config`, given the stored approval (if any). Changes are
// listed only while the state is `needs_approval` and an approval exists.
ConfigTrust review(const config::RepoConfig& config, const std::optional<Approval>& approval);

}  // namespace kelvo::configs::trust
