/*
 * Replaces a leading tilde with a home folder. The one-argument form looks the folder up and
 * passes it to the two-argument form, which does the expansion.
 */
#include "core/sessions/text/expand_home.h"

#include <cstdlib>

#include "core/paths/account_home.h"

namespace kelvo::sessions {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  return paths::account_home();
}

std::filesystem::path expand_home(std::string_view path,
                                  const std::optional<std::filesystem::path>& home) {
  if (!home) return std::filesystem::path(path);
  if (path == "~") return *home;
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    // Drops the separator along with the tilde: a rest of "/code" would be absolute and replace
    // the home folder.
    return *home / std::filesystem::path(path.substr(2));
  }
  return std::filesystem::path(path);
}

std::filesystem::path expand_home(std::string_view path) {
  // Only look the home folder up when the path asks for it.
  if (path.empty() || path[0] != '~') return std::filesystem::path(path);
  return expand_home(path, home_dir());
}

}  // namespace kelvo::sessions
