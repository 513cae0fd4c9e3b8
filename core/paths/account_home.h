// The home folder the password database gives the current user.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvo::paths {

// The current user's home folder from the password database, HOME not
// consulted; nothing when the user has no entry or an empty home.
std::optional<std::filesystem::path> account_home();

}  // namespace kelvo::paths
