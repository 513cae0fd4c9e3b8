#include "core/adapters/which.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kelvo::adapters {

std::optional<std::filesystem::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (piece.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(piece) / name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kelvo::adapters
