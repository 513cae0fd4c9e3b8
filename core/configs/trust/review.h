// What a project's `kelvo.toml` would run, laid out for the user to review
// before approving it. Variable values never appear, only their names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/repo_config.h"
#include "core/configs/trust/approval.h"
#include "core/configs/trust/state.h"

namespace kelvo::configs::trust {

struct TrustScript {
  std::optional<std::string> script;  // none when absent or blank
  std::vector<std::string> shell;     // empty when the section sets none
  std::vector<std::string> copy;
  std::vector<std::string> symlink;

  bool operator==(const TrustScript&) const = default;
};

struct TrustService {
  std::string name;
  std::string cmd;
  std::optional<std::string> cwd;
  std::vector<std::string> env;  // variable names, ascending

  bool operator==(const TrustService&) const = default;
};

struct TrustAgent {
  std::string name;
  std::optional<std::string> cmd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // variable names, ascending

  bool operator==(const TrustAgent&) const = default;
};

struct ConfigChange {
  std::string item;
  std::string change;  // "added", "changed" or "removed"

  bool operator==(const ConfigChange&) const = default;
};

struct ConfigTrust {
  std::string status;                // "none", "trusted" or "needs_approval"
  std::optional<std::string> hash;   // the fingerprint to approve; none with "none"
  bool first_time = false;           // no usable approval was ever stored
  std::optional<TrustScript> setup;
  std::optional<TrustScript> teardown;
  std::vector<TrustService> services;
  std::vector<std::string> env;
  std::vector<TrustAgent> agents;
  std::vector<ConfigChange> changes;

  bool operator==(const ConfigTrust&) const = default;
};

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
