// Records of configuration trust: what a project's `kelvo.toml` would run,
// laid out for the user to review before approving it, and the approval the
// user sends back. Variable values never appear here, only their names.
//
// The trust logic (core/configs/trust) fills `ConfigTrust`; `status` stays
// plain text ("trusted", "needs_approval" or "none") as the API has always
// shown it, its schema listing the set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kelvo::types {

// Whether what a project's kelvo.toml would run is approved: nothing to
// approve, approved as it is, or new or changed since.
enum class TrustStatus { none, trusted, needs_approval };
BOOST_DESCRIBE_ENUM(TrustStatus, none, trusted, needs_approval)

// How an item differs from the approved file.
enum class ConfigChangeKind { added, changed, removed };
BOOST_DESCRIBE_ENUM(ConfigChangeKind, added, changed, removed)

// One script section as it would run.
struct TrustScript {
  std::optional<std::string> script;  // none when absent or blank
  std::vector<std::string> shell;     // empty when the section sets none
  std::vector<std::string> copy;
  std::vector<std::string> symlink;

  bool operator==(const TrustScript&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustScript, (), (script, shell, copy, symlink))
json::RecordSpec record_spec(const TrustScript*);

// One service entry of the `[run]` table.
struct TrustService {
  std::string name;
  std::string cmd;
  std::optional<std::string> cwd;
  std::vector<std::string> env;  // variable names, ascending

  bool operator==(const TrustService&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustService, (), (name, cmd, cwd, env))
json::RecordSpec record_spec(const TrustService*);

// One entry of the `[agents]` table.
struct TrustAgent {
  std::string name;
  std::optional<std::string> cmd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // variable names, ascending

  bool operator==(const TrustAgent&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustAgent, (), (name, cmd, args, env))
json::RecordSpec record_spec(const TrustAgent*);

// One difference against the last approval.
struct ConfigChange {
  std::string item;
  std::string change;  // "added", "changed" or "removed"

  bool operator==(const ConfigChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConfigChange, (), (item, change))
json::RecordSpec record_spec(const ConfigChange*);

// The review of a project's configured commands. Its schema registers the
// four records above with it.
struct ConfigTrust {
  std::string status;               // "none", "trusted" or "needs_approval"
  std::optional<std::string> hash;  // the fingerprint to approve; none with "none"
  bool first_time = false;          // no usable approval was ever stored
  std::optional<TrustScript> setup;
  std::optional<TrustScript> teardown;
  std::vector<TrustService> services;
  std::vector<std::string> env;
  std::vector<TrustAgent> agents;
  std::vector<ConfigChange> changes;

  bool operator==(const ConfigTrust&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConfigTrust, (), (status, hash, first_time, setup, teardown, services, env, agents, changes))
json::RecordSpec record_spec(const ConfigTrust*);

// The body of an approval: the fingerprint the user reviewed.
struct ApproveConfig {
  std::string hash;
};
BOOST_DESCRIBE_STRUCT(ApproveConfig, (), (hash))
json::RecordSpec record_spec(const ApproveConfig*);

}  // namespace kelvo::types
