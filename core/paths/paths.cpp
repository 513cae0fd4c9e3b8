#include "core/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/os_error.h"
#include "core/paths/account_home.h"

namespace kelvo {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return paths::account_home();
}

// Creates `dir` and its missing parents; parents get the usual mode (0777
// before the umask), the directory itself `leaf_mode`. An existing directory
// is left as it is.
Result<void> create_dirs(const std::filesystem::path& dir, mode_t leaf_mode) {
  if (dir.empty()) return ok();  // the working directory: nothing to create
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error(ec.value());
  }
  if (::mkdir(dir.c_str(), leaf_mode) != 0) {
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return ok();
    return os_error(err);
  }
  return ok();
}

// `path` (absolute) without "." and ".." components, naming the folder the
// system would open: a "." (or an empty name, "") is the folder itself; a
// ".." drops the name before it, unless that name is a link, whose ".."
// is the parent of the folder it leads to: the link is followed there.
// Every other link stays as written, so that the folder is shown by the
// name the user gave it.
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    if (part != "..") {
      out /= part;
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_symlink(out, ec)) {
      if (auto real = std::filesystem::canonical(out, ec); !ec) out = std::move(real);
    }
    out = out.parent_path();
  }
  return out;
}

}  // namespace

Result<Paths> Paths::resolve(std::optional<std::filesystem::path> data_dir) {
  std::filesystem::path dir;
  if (data_dir) {
    dir = std::move(*data_dir);
  } else {
    auto found = paths::default_data_dir();
    if (!found) return std::move(found).error();
    dir = std::move(*found);
  }
  // Taken from the working folder once, here: the core runs git and every
  // agent in other folders (a project's root, a worktree), where the same
  // relative name would land inside the user's repository.
  std::error_code ec;
  std::filesystem::path absolute =
      dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(dir, ec);
  if (ec) return Error(ec.message()).context("finding the data dir " + dir.string());
  dir = normalised(absolute);
  if (auto made = create_dirs(dir, 0700); !made) {
    return std::move(made).error().context("creating data dir " + dir.string());
  }
  return Paths(std::move(dir));
}

namespace paths {

Result<std::filesystem::path> default_data_dir() {
  if (auto dir = env_text("KELVO_DATA_DIR")) return std::filesystem::path(*dir);
  auto home = home_dir();
  if (!home) return Error("cannot determine a home directory for the data dir");
#ifdef __APPLE__
  return *home / "Library" / "Application Support" / "dev.kelvo.Kelvo";
#else
  // The per-user data folder of the desktop conventions on Linux.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg) / "kelvo";
  }
  return *home / ".local" / "share" / "kelvo";
#endif
}

}  // namespace paths
}  // namespace kelvo
