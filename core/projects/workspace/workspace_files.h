// The folder name and first files of a workspace: a project for work that is
// not code, made as a new git repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::projects {

// The workspace folder name for a trimmed workspace name: letters, digits
// (Unicode) and "_" stay, every other character separates pieces, the
// non-empty pieces are joined by single "-" and lower-cased. Empty when the
// name holds no letter, digit or "_".
std::string workspace_folder_name(std::string_view name);

// `text` as a TOML basic string between double quotes, with every character
// escaped that TOML requires: `"`, `\` and the control characters.
std::string toml_basic_string(std::string_view text);

// The first `kelvo.toml`: "[project]", the name, and the team template id
// when one is given.
std::string workspace_kelvo_toml(std::string_view name, const std::optional<std::string>& team);

// The first `README.md`: the name as a heading and one line about
// workspaces.
std::string workspace_readme(std::string_view name);

}  // namespace kelvo::projects
