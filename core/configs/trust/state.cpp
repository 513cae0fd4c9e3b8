/*
 * Compares the current fingerprint with the approved one to get a trust state, and uses that state
 * to decide whether a configuration keeps its runnable parts.
 */
#include "core/configs/trust/state.h"

#include "api-types/trust.h"

namespace kelvo::configs::trust {

std::string_view state_name(TrustState state) {
  using types::TrustStatus;
  switch (state) {
    case TrustState::Trusted:
      return json::enum_name(TrustStatus::trusted);
    case TrustState::NeedsApproval:
      return json::enum_name(TrustStatus::needs_approval);
    case TrustState::None:
      break;
  }
  return json::enum_name(TrustStatus::none);
}

TrustState state_of(const std::optional<std::string>& current,
                    const std::optional<std::string>& approved_hash) {
  // Tested first, so a configuration without items is `None` even while an earlier approval is
  // still stored.
  if (!current) return TrustState::None;
  if (approved_hash && *approved_hash == *current) return TrustState::Trusted;
  return TrustState::NeedsApproval;
}

config::RepoConfig trusted_view(config::RepoConfig config, TrustState state) {
  // `None` passes through as well, since it means there was no item to approve.
  if (state != TrustState::NeedsApproval) return config;
  config.setup = {};
  config.teardown = {};
  config.run.clear();
  config.env.clear();
  config.agents.clear();
  return config;
}

}  // namespace kelvo::configs::trust
