#include "core/git/file_sides.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvo::git {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// A read-only descriptor closed on scope exit. O_NONBLOCK keeps a path that
// names a FIFO from blocking the caller forever; regular files ignore it.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Bytes read, 0 at the end, -1 on failure.
  ssize_t read(char* buf, std::size_t size) {
    while (true) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

 private:
  int fd_;
};

}  // namespace

LineCount count_text_lines(const std::filesystem::path& file) {
  InputFile in(file);
  if (!in.ok()) return {std::nullopt, true};
  std::vector<char> buf(kChunk);
  std::uint64_t newlines = 0;
  bool empty = true;
  char last = '\n';
  while (true) {
    ssize_t n = in.read(buf.data(), buf.size());
    if (n < 0) return {std::nullopt, true};
    if (n == 0) break;
    const char* begin = buf.data();
    const char* end = begin + n;
    if (std::memchr(begin, '\0', static_cast<std::size_t>(n)) != nullptr) return {std::nullopt, true};
    newlines += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
    empty = false;
    last = end[-1];
  }
  std::uint64_t lines = newlines + ((!empty && last != '\n') ? 1 : 0);
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, UINT32_MAX)), false};
}

DiffSide read_diff_side(const std::filesystem::path& file, std::size_t limit) {
  InputFile in(file);
  if (!in.ok()) return {};
  DiffSide side;
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = in.read(buf.data(), buf.size());
    if (n < 0) return {};
    if (n == 0) break;
    const std::size_t len = static_cast<std::size_t>(n);
    if (!side.has_nul && std::memchr(buf.data(), '\0', len) != nullptr) side.has_nul = true;
    total += len;
    if (!side.too_large) {
      if (total > limit) {
        side.too_large = true;
        side.bytes.clear();
        side.bytes.shrink_to_fit();
      } else {
        side.bytes.append(buf.data(), len);
      }
    }
    // Past the limit only a zero byte still matters; once both are known the
    // rest of the file changes nothing.
    if (side.too_large && side.has_nul) break;
  }
  return side;
}

DiffSide diff_side_from_bytes(std::string bytes, std::size_t limit) {
  DiffSide side;
  side.has_nul = bytes.find('\0') != std::string::npos;
  side.too_large = bytes.size() > limit;
  if (!side.too_large) side.bytes = std::move(bytes);
  return side;
}

FileDiff make_file_diff(std::string path, DiffSide old_side, DiffSide new_side) {
  FileDiff diff;
  diff.path = std::move(path);
  const bool nul = old_side.has_nul || new_side.has_nul;
  diff.binary = nul || old_side.too_large || new_side.too_large;
  if (!nul && !old_side.too_large) diff.old_text = utf8_lossy(old_side.bytes);
  if (!nul && !new_side.too_large) diff.new_text = utf8_lossy(new_side.bytes);
  return diff;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run of ASCII at once.
    std::size_t j = i;
    while (j < n && s[j] < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char lead = s[i];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool valid = true;
    for (; k <= need; ++k) {
      if (i + k >= n) { valid = false; break; }
      const unsigned char c = s[i + k];
      const unsigned char min = (k == 1) ? lo : 0x80;
      const unsigned char max = (k == 1) ? hi : 0xBF;
      if (c < min || c > max) { valid = false; break; }
    }
    if (valid) {
      out.append(bytes.data() + i, need + 1);
      i += need + 1;
    } else {
      // The lead byte and the continuation bytes that were still valid form
      // one maximal invalid subsequence.
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

}  // namespace kelvo::git
