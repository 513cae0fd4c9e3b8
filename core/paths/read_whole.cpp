/*
 * Copies a file's stream buffer into a string in binary mode; an empty file gives an empty string,
 * not nothing.
 */
#include "core/paths/read_whole.h"

#include <fstream>
#include <sstream>

namespace kelvo::paths {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

}  // namespace kelvo::paths
