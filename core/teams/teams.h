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

// The role template with `id` in `roles`; nullptr when none has it.
const types::RoleTemplate* find_role(const std::vector<types::RoleTemplate>& roles, std::string_view id);

// The role template with `id`; nothing when the catalogue has none.
std::optional<types::RoleTemplate> role_template(std::string_view id);

// Whether a member in `role` builds software (developer, backend, frontend,
// tester, reviewer, security, investigator, upgrader): a team with one is
// an engineering team, whose lead is its CTO.
bool is_engineering_role(std::string_view role);
// Whether one of `roles` makes the team an engineering team.
bool has_engineers(const std::vector<std::string>& roles);

// The name a roster and the team's files show for `role`: "CTO" for the
// lead of an engineering team, else the template's name, else the role id.
std::string role_title(std::string_view role, const std::vector<types::RoleTemplate>& roles, bool engineering);

// The display name of a member label: its role template's name ("Developer
// 2" for `developer-2`), the role id itself when no template has it.
std::string member_name(std::string_view label, const std::vector<types::RoleTemplate>& roles);

// The labels of a new team's members, in list order: a role id that occurs
// once is the label itself; repeats are numbered from 1 in list order
// (`developer-1`, `developer-2`).
std::vector<std::string> creation_labels(const std::vector<std::string>& roles);

// The label of a member of `role` added to a team whose members carry
// `labels`: the bare role while neither it nor "{role}-1" is taken, else the
// first free "{role}-{n}" from n = 2. Never a "-1" label.
std::string addition_label(std::string_view role, const std::vector<std::string>& labels);

// The lead's opening prompt for a team whose members but the lead are
// listed in `roster` (one "- `label`: Name — summary" line each, every line
// ending in a line break). `goal` is trimmed; an empty one asks the lead to
// get to know the project and wait for a goal.
std::string lead_prompt(std::string_view goal, std::string_view roster);

// The ids, in `adapters` order, of the adapters whose id is exactly
// `claude-code` or `codex` and whose program is found. Only the program
// lookup is asked (`adapters::claude::claude_program`, `adapters::which`), never
// `AgentAdapter::info`: that runs `--version` with no time limit.
std::vector<std::string> team_agents(const adapters::Registry& adapters);

}  // namespace kelvo::teams
