#include "core/git/unfinished_add.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "core/git/git.h"
#include "core/git/no_follow.h"
#include "core/paths/whole_file.h"

namespace kelvo::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitdirPrefix = "gitdir:";
constexpr std::string_view kUnfinished = "initializing";

// Whether git's folder `admin` holds the mark of an add that never ended.
bool marked_unfinished(const fs::path& admin) {
  const auto reason = paths::read_whole(admin / "locked");
  return reason && trimmed(*reason) == kUnfinished;
}

}  // namespace

std::optional<fs::path> worktree_admin(const fs::path& worktree) {
  // A main checkout's `.git` is a folder, which this never reads.
  const auto pointer = read_file_no_follow(worktree, ".git");
  if (!pointer) return std::nullopt;
  std::string_view text = trimmed(*pointer);
  if (!text.starts_with(kGitdirPrefix)) return std::nullopt;
  const fs::path admin(std::string(trimmed(text.substr(kGitdirPrefix.size()))));
  if (admin.empty()) return std::nullopt;
  return admin.is_absolute() ? admin : (worktree / admin).lexically_normal();
}

std::optional<fs::path> unfinished_add(const fs::path& worktree) {
  auto admin = worktree_admin(worktree);
  if (!admin || !marked_unfinished(*admin)) return std::nullopt;
  return admin;
}

bool lift_unfinished_mark(const fs::path& admin) {
  return marked_unfinished(admin) && ::unlink((admin / "locked").c_str()) == 0;
}

}  // namespace kelvo::git
