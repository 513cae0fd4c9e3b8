// The trust state of a project's configured commands and the view of a
// configuration that is safe to act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/repo_config.h"

namespace kelvo::configs::trust {

enum class TrustState {
  None,           // the file has no commands to approve
  Trusted,        // the stored approval matches the current fingerprint
  NeedsApproval,  // commands exist and no approval matches them
};

// "none", "trusted" or "needs_approval".
std::string_view state_name(TrustState state);

// The state of a configuration whose fingerprint is `current` (none when it
// has no items), given the approved fingerprint, if any.
TrustState state_of(const std::optional<std::string>& current,
                    const std::optional<std::string>& approved_hash);

// `config` with every runnable part withheld while its commands await
// approval: empty `[setup]` and `[teardown]`, and no `[run]`, `[env]` or
// `[agents]`. `[project]`, `[checks]`, `[ports]` and `[team]` stay as loaded.
// With any other state the configuration is returned unchanged.
config::RepoConfig trusted_view(config::RepoConfig config, TrustState state);

}  // namespace kelvo::configs::trust
