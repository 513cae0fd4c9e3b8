/*
 * Walks a fixed set of code folders under the home folder, two levels deep, and returns the git
 * repositories found there, newest activity first. suggest_repos does the directory reading
 * through each_entry and hands each folder with a .git to Walk, which resolves, filters and dates
 * it. Walk's set of seen paths is shared across all search roots, so a repository reachable by
 * several routes appears once. Sorting and cutting to the limit come only after the full walk,
 * since the newest repository may be found last.
 */
#include "core/onboarding/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/path_within.h"
#include "base/utf8.h"

namespace kelvo::discover {

namespace fs = std::filesystem;

namespace {

// Runs only for a non-null handle, so a folder that failed to open needs no special care.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir open_dir(const fs::path& p) { return Dir(::opendir(p.c_str())); }

// The entries of `dir` after "." and "..", at most `cap`, in listing order;
// a failed read ends the listing.
template <class F>
void each_entry(DIR* dir, std::size_t cap, F&& fn) {
  // Files and hidden entries count towards the cap too, not just the folders the caller is
  // interested in.
  std::size_t seen = 0;
  while (seen < cap) {
    const dirent* e = ::readdir(dir);
    if (!e) return;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    // `name` points into the buffer of readdir and is valid only until the next read, so callers
    // copy it before keeping it.
    fn(name);
  }
}

bool is_dir_at(int dirfd, const std::string& relative) {
  struct stat st {};
  // Flags of 0 follow links, so a link to a folder counts as a folder.
  return ::fstatat(dirfd, relative.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(int dirfd, const std::string& relative) {
  struct stat st {};
  return ::fstatat(dirfd, relative.c_str(), &st, 0) == 0;
}

std::optional<fs::path> real_path(const fs::path& p) {
  // With a null buffer realpath allocates the result, which has to go back through free. It fails
  // for a path that does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

class Walk {
 public:
  // `registered` is kept by reference and must outlive the Walk; `excluded` is kept as a copy.
  Walk(const std::set<std::string, std::less<>>& registered, fs::path excluded)
      : registered_(registered), excluded_(std::move(excluded)) {}

  void add_candidate(const fs::path& path) {
    const auto real = real_path(path);
    if (!real || path_within(*real, excluded_)) return;
    // Compares raw path bytes, while the registered check below uses the UTF-8 text, the form in
    // which project roots are passed in.
    if (!seen_.insert(real->native()).second) return;
    std::string text = lossy_utf8(real->native());
    if (registered_.contains(text)) return;

    struct stat st {};
    const fs::path git = *real / ".git";
    // Git rewrites the index on add, commit and checkout, so its time stands for recent work. A
    // new repository may have no index yet; then HEAD is used. In a linked worktree .git is a file
    // and its own time counts.
    const fs::path first = is_dir(git) ? git / "index" : git;
    if (::stat(first.c_str(), &st) != 0 && ::stat((git / "HEAD").c_str(), &st) != 0) return;
    if (st.st_mtim.tv_sec < 0) return;
    // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
    const std::int64_t ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
    std::string name = lossy_utf8(real->filename().native());
    found_.push_back({std::move(text), std::move(name), ms});
  }

  std::vector<types::RepoSuggestion> take() { return std::move(found_); }

 private:
  static bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  const std::set<std::string, std::less<>>& registered_;
  const fs::path excluded_;
  std::set<std::string> seen_;
  std::vector<types::RepoSuggestion> found_;
};

}  // namespace

std::vector<types::RepoSuggestion> suggest_repos(const fs::path& home,
                                                 const std::set<std::string, std::less<>>& registered,
                                                 const fs::path& excluded, std::size_t limit) {
  if (limit == 0) return {};
  // If the excluded folder cannot be resolved, for instance because it does not exist yet, the
  // path is used as given.
  Walk walk(registered, real_path(excluded).value_or(excluded));
  for (std::string_view root_name : kSearchRoots) {
    const fs::path root = home / root_name;
    Dir root_dir = open_dir(root);
    if (!root_dir) continue;
    const int root_fd = ::dirfd(root_dir.get());
    each_entry(root_dir.get(), kRootEntries, [&](std::string_view name) {
      const std::string child(name);
      if (!is_dir_at(root_fd, child) || name.starts_with('.')) return;
      if (exists_at(root_fd, child + "/.git")) {
        walk.add_candidate(root / child);
        return;
      }
      // O_DIRECTORY makes this fail if the entry stopped being a folder since the check, and
      // O_CLOEXEC keeps the descriptor out of programs the core starts.
      const int child_fd = ::openat(root_fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child_fd < 0) return;
      // On success the stream owns child_fd and closes it, and the checks below may still use the
      // number. On failure ownership stays here, so it is closed by hand.
      Dir child_dir(::fdopendir(child_fd));
      if (!child_dir) {
        ::close(child_fd);
        return;
      }
      each_entry(child_dir.get(), kSubfolderEntries, [&](std::string_view inner) {
        const std::string grandchild(inner);
        if (is_dir_at(child_fd, grandchild) && exists_at(child_fd, grandchild + "/.git")) {
          walk.add_candidate(root / child / grandchild);
        }
      });
    });
  }
  auto found = walk.take();
  // Stable, so repositories with equal times keep the order of kSearchRoots and of the listing.
  std::stable_sort(found.begin(), found.end(),
                   [](const types::RepoSuggestion& a, const types::RepoSuggestion& b) {
                     return a.last_active > b.last_active;
                   });
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace kelvo::discover
