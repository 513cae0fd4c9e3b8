// The adapters a project offers, built from its `[agents]` table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapters/adapter.h"

namespace kelvo::adapters {

using Registry = std::vector<std::unique_ptr<AgentAdapter>>;

// The six built-in adapters, in this order: Claude Code (holding the
// table's "claude-code" entry, if any), Codex, Gemini, OpenCode, Aider,
// Shell; then one custom adapter per entry, in key order, that has a `cmd`
// (an empty one counts) and whose key is not a built-in id. An entry under
// a built-in id is that adapter's override, never a custom agent.
Registry registry(const std::map<std::string, config::AgentConfig>& agents);

// The same, for a holder that keeps it while an agent runs: without any
// entry, one registry built on first use and shared by every caller (a
// project that configures no agent is the common case, and each live
// session's screen holds its registry); else a registry of its own.
// Adapters hold no mutable state, so any thread may use a shared one.
std::shared_ptr<const Registry> held_registry(const std::map<std::string, config::AgentConfig>& agents);

// The first adapter whose id is `id`, or null.
const AgentAdapter* find_adapter(const Registry& adapters, std::string_view id);

// The built-in adapter whose id is `id` (without any `[agents]` entry), or
// null for any other id: what is known of a stored session's agent without
// reading its project's configuration. Built once, on first use; it lives
// as long as the process, and any thread may use it.
const AgentAdapter* built_in(std::string_view id);

}  // namespace kelvo::adapters
