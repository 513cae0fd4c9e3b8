#include "core/board/photos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/path_within.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/git/safe_relative.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"

namespace kelvo::board {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhotoExtensions[] = {"png", "jpg", "jpeg", "gif", "webp"};

// The relative path of `photo` resolved through every link, when it stays
// inside the canonical `root`; nothing when it does not, or when it or the
// root does not exist.
std::optional<fs::path> real_path_inside(const fs::path& root, std::string_view photo) {
  auto relative = git::safe_relative(photo);
  if (!relative) return std::nullopt;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(real_root / *relative, ec);
  if (ec) return std::nullopt;
  if (!path_within(real, real_root)) return std::nullopt;
  return real;
}

// The lower-cased extension of the photo's name when it is one of the photo
// kinds; nothing otherwise (a name whose only dot is its first has none).
std::optional<std::string> photo_extension(std::string_view photo) {
  const std::size_t slash = photo.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? photo : photo.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(std::begin(kPhotoExtensions), std::end(kPhotoExtensions), ext) == std::end(kPhotoExtensions))
    return std::nullopt;
  return ext;
}

// Copies what `in` holds (at most the photo limit) to a new private file
// named `part` in the open folder `at`, stamped with the source's
// modification time.
bool copy_to(int in, const struct stat& source, int at, const std::string& part) {
  ::unlinkat(at, part.c_str(), 0);
  UniqueFd out(::openat(at, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  std::array<char, 64 * 1024> buf;
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxPhotoBytes) return false;
    if (!paths::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
  }
  // The copy carries the source's time, so the next sync can tell it is
  // current without reading either file.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(out.get(), times) != 0) return false;
  return ::close(out.release()) == 0;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the files open at `a` and `b` hold the same bytes, read from
// their starts without moving their offsets.
bool same_content(int a, int b) {
  std::array<char, 16 * 1024> x, y;
  for (off_t at = 0; at <= kMaxPhotoBytes;) {
    const ssize_t n = ::pread(a, x.data(), x.size(), at);
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::pread(b, y.data() + got, static_cast<std::size_t>(n) - got, at + static_cast<off_t>(got));
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (n == 0) return ::pread(b, y.data(), 1, at) == 0;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return false;
}

}  // namespace

std::optional<std::string> copy_photo(const fs::path& root, std::string_view photo, const fs::path& folder,
                                      std::string_view file_id) {
  const auto ext = photo_extension(photo);
  if (!ext) return std::nullopt;
  const auto real = real_path_inside(root, photo);
  if (!real) return std::nullopt;
  // Non-blocking: a FIFO put where the photo was cannot hold the sync.
  UniqueFd in(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::nullopt;
  struct stat source {};
  if (::fstat(in.get(), &source) != 0 || !S_ISREG(source.st_mode) || source.st_size > kMaxPhotoBytes)
    return std::nullopt;
  // The folder lies in the uploads folder, which agents write into: it is
  // made and opened without following a link, and every name in it is
  // reached through it, so a link put there never sends a copy elsewhere.
  auto dir = paths::open_private_dirs_below(folder.parent_path(), folder.filename());
  if (!dir) return std::nullopt;
  const int at = dir->get();
  const std::string name = std::string(file_id) + "." + *ext;
  struct stat copy {};
  // A photo rewritten in place may keep its size and time: the bytes
  // decide whether a copy with both is current.
  bool current = ::fstatat(at, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(copy.st_mode) &&
                 same_file_state(copy, source);
  if (current) {
    UniqueFd held(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    current = held && same_content(in.get(), held.get());
  }
  if (!current) {
    // Hidden while written: the uploads endpoint never serves a name
    // beginning with a dot, so nobody sees a half-written copy. A rename
    // replaces a link in the copy's place, never its target.
    const std::string part = "." + name + ".part";
    if (!copy_to(in.get(), source, at, part) || ::renameat(at, part.c_str(), at, name.c_str()) != 0) {
      ::unlinkat(at, part.c_str(), 0);
      return std::nullopt;
    }
  }
  return lossy_utf8((folder / name).string());
}

bool photo_is_usable(const fs::path& root, std::string_view photo) {
  const auto real = real_path_inside(root, photo);
  if (!real) return false;
  struct stat st {};
  return ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PhotoStamps::PhotoStamps(fs::path root, fs::path folder, std::int64_t now_sec, std::int64_t racy_window_sec)
    : root_path_(root.string()), folder_path_(std::move(folder)), now_sec_(now_sec), racy_window_sec_(racy_window_sec) {}

std::optional<PhotoSource> PhotoStamps::source(std::string_view photo) {
  if (!photo_extension(photo)) return PhotoSource{.refused = true};
  auto relative = git::safe_relative(photo);
  if (!relative) return PhotoSource{.refused = true};
  // Below the root, every folder on the way is a directory that is no link
  // and the photo a regular file that is no link: then the photo lies
  // inside the root by the path alone, without resolving it. The root
  // itself is reached however its path leads.
  std::string path = root_path_;
  bool any = false;
  for (const auto& part : *relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (any) {
      // The step before was a folder: checked once per pass.
      const std::string_view key = std::string_view(path).substr(root_path_.size());
      auto it = folders_.find(key);
      if (it == folders_.end()) {
        struct stat dir {};
        const bool ok = ::fstatat(AT_FDCWD, path.c_str(), &dir, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dir.st_mode);
        it = folders_.emplace(std::string(key), ok).first;
      }
      if (!it->second) return std::nullopt;
    }
    any = true;
    path += '/';
    path += name;
  }
  if (!any) return std::nullopt;
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  if (now_sec_ - static_cast<std::int64_t>(st.st_mtim.tv_sec) <= racy_window_sec_) return std::nullopt;
  return PhotoSource{.refused = false, .file = FileStamp::of(st)};
}

std::optional<FileStamp> PhotoStamps::copy(std::string_view photo, std::string_view file_id) {
  const auto ext = photo_extension(photo);
  if (!ext) return std::nullopt;
  const fs::path file = folder_path_ / (std::string(file_id) + "." + *ext);
  struct stat st {};
  if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp::of(st);
}

}  // namespace kelvo::board
