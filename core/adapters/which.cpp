/*
 * Passes the current PATH to the shared path search and turns its hit into a path, keeping nothing
 * between calls.
 */
#include "core/adapters/which.h"

#include <cstdlib>

#include "base/path_search.h"

namespace kelvo::adapters {

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  // getenv gives null for an unset variable.
  if (!path) return std::nullopt;
  const PathRule present{{}, /*skip_empty_entries=*/true, /*need_executable=*/false};
  auto search = search_path(name, path, present);
  if (!search.found) return std::nullopt;
  return std::filesystem::path(*search.found);
}

}  // namespace kelvo::adapters
