#include "core/paths/write_private.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/os_error.h"

namespace kelvo::paths {

namespace {
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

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

namespace {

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
  const std::string context = "writing " + path.string();
  // "core.tmp" -> "core.XXXXXX.tmp". The file is created new (O_EXCL) with
  // mode 0600 under a name nobody could have prepared: a stale temporary
  // file or a symbolic link left in the folder is never opened, truncated
  // or followed.
  std::string temp = temp_path_for(path).native();
  temp.resize(temp.size() - kTempSuffix.size());
  temp += ".XXXXXX";
  temp += kTempSuffix;
  int fd = ::mkostemps(temp.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return os_error(errno).context(context);

  // Exactly 0600 whatever the process's file-creation mask.
  Result<void> written = ::fchmod(fd, 0600) == 0 ? ok() : Result<void>(os_error(errno));
  if (written) written = write_all(fd, bytes);
  if (written) written = sync(fd);
  if (::close(fd) != 0 && written && errno != EINTR) written = os_error(errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error(errno);
  if (!written) {
    // Its name is ours alone: nobody else will ever reuse or remove it.
    ::unlink(temp.c_str());
    return std::move(written).context(context);
  }
  return ok();
}

}  // namespace kelvo::paths
