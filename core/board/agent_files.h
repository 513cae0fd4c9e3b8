// The companion files a team save keeps in the user's repository: the team
// block of AGENTS.md and one Claude Code subagent file per teammate under
// `.claude/agents`. Only the texts live here; save_team.cpp writes them.
//
//   auto block = team_block(members);
//   auto text = agents_md_text(old_text, block);  // nothing: leave the file
//
// Names and strengths never break a line: control characters (line breaks
// included) become spaces before they are written.
//
// Pure, any thread, cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team.h"
#include "core/teams/teams.h"

namespace kelvo::board::agent_files {

inline constexpr std::string_view kTeamStart = "<!-- kelvo:team:start -->";
inline constexpr std::string_view kTeamEnd = "<!-- kelvo:team:end -->";
inline constexpr std::string_view kManagedMarker =
    "<!-- managed by Kelvo from kelvo.toml [team]; edit the team in Kelvo -->";
// Where the team block's "Kelvo" link points: the product's web site.
inline constexpr std::string_view kProductLink = "https://kelvo.dev";

// One member as the files show it.
struct MemberFile {
  std::string id;         // the member id: the subagent file's name
  std::string name;       // trimmed, control characters made spaces
  std::string role;       // the role id
  std::string title;      // role_title
  std::string strengths;  // normalised, control characters made spaces
  const types::RoleTemplate* role_template = nullptr;  // when the role has one
  std::optional<std::string> agent;
  std::optional<std::string> model;
};

// `text` with every control character (C0, DEL, C1, line and paragraph
// separators) replaced by a space.
std::string plain_text(std::string_view text);

// The strengths split at white space and joined by single spaces, control
// characters made spaces first; empty when absent.
std::string normalised_strengths(const std::optional<std::string>& strengths);

// The roster's names for roles: one rule for the board and the files.
using teams::has_engineers;
using teams::role_title;

// The team block, from the start marker through the end marker (no line
// feed after it).
std::string team_block(const std::vector<MemberFile>& members);

// AGENTS.md with `block` in place: replacing the first well-ordered pair of
// markers, else appended, else a new file. Nothing when the text is already
// so.
std::optional<std::string> agents_md_text(std::string_view old_text, std::string_view block);

// The subagent definition of one member.
std::string subagent_file(const MemberFile& member);

}  // namespace kelvo::board::agent_files
