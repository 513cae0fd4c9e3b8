// Expansion of a leading "~" in a folder path a user typed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvo::sessions {

// The user's home folder: $HOME when set and not empty, else the home folder
// of the current user in the user database; none when neither names one.
std::optional<std::filesystem::path> home_dir();

// "~" gives the home folder; "~/rest" (or "~\rest") gives the home folder
// joined with the rest by path rules (an absolute rest replaces it, an empty
// rest leaves a trailing separator). Anything else, "~user" included, and
// every path when there is no home folder, comes back unchanged.
std::filesystem::path expand_home(std::string_view path);

// The same with an explicit home folder (none: nothing is expanded).
std::filesystem::path expand_home(std::string_view path,
                                  const std::optional<std::filesystem::path>& home);

}  // namespace kelvo::sessions
