/*
 * Reads a whole file through a single descriptor. The file is opened first and its type and size
 * are then taken from that descriptor, so the checks apply to the very file that is read, even if
 * the path is changed meanwhile. The size only sets the first buffer; the read loop enforces the
 * cap itself, and UTF-8 is checked once the text is complete.
 */
#include "config/read_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace kelvo::config {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    int err = errno;
    return Error(os_error_text(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error::invalid("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Error::invalid("file too large");

  std::string text;
  // The spare byte lets the loop meet end of file without growing: 10 bytes get a buffer of 11,
  // and after 10 are read the next call returns 0.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      // The file grew since fstat: keep reading up to one byte past the cap.
      if (text.size() > max_bytes) return Error::invalid("file too large");
      text.resize(std::min(text.size() * 2 + 64, max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  if (!is_valid_utf8(text)) return Error::invalid("stream did not contain valid UTF-8");
  return text;
}

}  // namespace kelvo::config
