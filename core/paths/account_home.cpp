/*
 * Looks up the real user id with getpwuid_r, doubling the buffer for as long as the call answers
 * ERANGE.
 */
#include "core/paths/account_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvo::paths {

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // The path copies the text, which pw_dir only points to inside buf.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace kelvo::paths
