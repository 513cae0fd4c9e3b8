// Team suggestions: which of the twelve team templates fits a goal the user
// is typing, and which fits a project folder.
//
// Both answers are a `SuggestedTeam`: the template id, its roles (lead
// first), a one-sentence English reason and the reason's translation key
// with its arguments ("goal.<template>" with none, or "project.<kind>").
//
// `suggest_team` reads nothing but its argument: it lower-cases the goal
// and takes the first goal rule (core/teams/suggest_rules.h) one of whose
// keywords occurs in it as a plain substring, `feature-squad` otherwise.
//
// `suggest_team_for_project` decides, first match wins:
//   1. `[project] team` of the folder's kelvo.toml, when it is exactly a
//      template id (a missing, unreadable or invalid file counts as unset);
//   2. the stacks the detector gives, Docker labels left out: a backend and
//      a frontend label give `full-stack`, any other label `feature-squad`;
//   3. a scan of the folder three levels deep (at most 400 entries read per
//      folder; hidden entries, `target` and `node_modules` skipped and
//      never entered): code files, keywords of the entry names, data files,
//      any file, in that order.
// A link is followed only while its target stays inside the folder: a link
// that leads out of it (or nowhere) counts as a file, never as a folder.
//
// Failures: none. Unreadable configuration, folders and entries count as
// described above. `suggest_team_for_project` blocks on the file system
// (the configuration, the detector, the scan): callers run it on the
// runtime's blocking pool. Neither keeps state; any thread may call them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team.h"

namespace kelvo::teams {

// The stack labels detected in a project folder, in detection order (such
// as "Django (uv)" or "Vite + React"); never fails, may block.
using StackDetector = std::function<std::vector<std::string>(const std::filesystem::path& folder)>;

// A detector that detects nothing.
std::vector<std::string> no_stacks(const std::filesystem::path& folder);

// The team for a goal the user typed.
types::SuggestedTeam suggest_team(std::string_view goal);

// The team for the project whose main checkout is `folder`.
types::SuggestedTeam suggest_team_for_project(const std::filesystem::path& folder,
                                              const StackDetector& detect = no_stacks);

}  // namespace kelvo::teams
