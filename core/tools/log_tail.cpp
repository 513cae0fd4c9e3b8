/*
 * Reads the end of a log file and picks the last lines from a text. The two steps are separate so
 * that a caller can clean the text in between, as the session tools do with terminal escapes.
 */
#include "core/tools/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"
#include "config/read_text_file.h"

namespace kelvo::tools {

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line that ended in a line feed loses its carriage return; an unfinished last line
    // keeps it.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer lines than
  // asked for.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> read_log_end(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Error(config::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(config::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return Error(config::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > max_bytes;
  const off_t start = cut ? static_cast<off_t>(size - max_bytes) : 0;
  std::string text(cut ? max_bytes : static_cast<std::size_t>(size), '\0');
  std::size_t used = 0;
  // One pread may return less than asked. The size was fixed above, so lines appended meanwhile
  // are not followed.
  while (used < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + used, text.size() - used, start + static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(config::os_error_text(errno));
    }
    if (n == 0) break;  // the file shrank meanwhile
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  if (cut) {
    // The first line read is most likely the end of a longer one.
    const std::size_t newline = text.find('\n');
    // If the last 10 bytes are "lo\nabc\ndef", "abc\ndef" remains. Without a line feed nothing
    // does.
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return text;
}

}  // namespace kelvo::tools
