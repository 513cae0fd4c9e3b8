/*
 * Reads and writes files whole through binary streams. Writing happens in place, so a failure
 * midway can leave the file truncated.
 */
#include "core/paths/whole_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelvo::paths {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << bytes;
  // Closing flushes the buffer, so a write error may first show here; hence the check comes after.
  if (out) out.close();
  if (!out) {
    return Error(std::error_code(errno, std::generic_category()).message()).context("writing " + path.string());
  }
  return ok();
}

}  // namespace kelvo::paths
