#include "core/paths/write_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/runtime/os_error.h"

namespace kelvo::paths {

namespace {

// One mutex per temporary file, made on first use and kept: the set of
// private files is small and fixed.
std::mutex& lock_for(const std::filesystem::path& temp) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[temp.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size(), INT_MAX);
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return ok();
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temp = temp_path_for(path);
  std::lock_guard turn(lock_for(temp));

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // A temporary file left by an earlier failure keeps its old mode on
  // open; the content is private whatever it was.
  Result<void> written = ::fchmod(fd, 0600) == 0 ? ok() : Result<void>(os_error(errno));
  if (written) written = write_all(fd, bytes);
  if (written) written = sync(fd);
  if (::close(fd) != 0 && written && errno != EINTR) written = os_error(errno);
  if (!written) return written;

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return os_error(errno).context("writing " + path.string());
  }
  return ok();
}

}  // namespace kelvo::paths
