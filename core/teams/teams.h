// The role and team catalogues, and the small operations every team caller
// shares: choosing a member's agent program, reading a member label back and
// listing the agent programs a team may use.
//
// The catalogues are part of the core: 16 role templates (`lead` first) and
// 12 team templates (`feature-squad` first), no file or setting changes
// them. Every call returns fresh copies the caller owns.
//
// Nothing here fails, holds a lock or keeps state; any thread may call it.
// `team_agents` looks on the PATH (and at KELVO_CLAUDE_BIN) but never starts
// a program, so board automation may call it under the dispatch lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team.h"
#include "core/adapters/registry.h"

namespace kelvo::teams {

// The 16 role templates, in catalogue order.
std::vector<types::RoleTemplate> role_templates();

// The 12 team templates, in catalogue order.
std::vector<types::TeamTemplate> team_templates();

// The agent for a new member in `role`. `installed` are the agents the team
// may use (`team_agents`; never empty), `used` those already taken in the
// team as the caller counts them. A `reviewer` or `security` member gets the
// first preferred agent that is installed and not used, so reviews come from
// a different program whenever there is one; otherwise (and for every other
// role) the first preferred agent that is installed; failing that the first
// installed one. Comparisons are exact.
std::string pick_agent(const types::RoleTemplate& role, const std::vector<std::string>& installed,
                       const std::vector<std::string>& used);

// A member label read back: `developer-2` is the role `developer` and the
// number 2. The role is the text before the last hyphen when only ASCII
// digits (at least one, leading zeros allowed) follow it, else the whole
// label with no number. Digits beyond 32 bits keep the role split off but
// give no number.
struct Label {
  std::string role;
  std::optional<std::uint32_t> number;
};
Label split_label(std::string_view label);

// The ids, in `adapters` order, of the adapters whose id is exactly
// `claude-code` or `codex` and whose program is found. Only the program
// lookup is asked (`adapters::claude::claude_program`, `adapters::which`), never
// `AgentAdapter::info`: that runs `--version` with no time limit.
std::vector<std::string> team_agents(const adapters::Registry& adapters);

}  // namespace kelvo::teams
