// Repository discovery: the git repositories in the usual code folders of
// the user's home folder, most recently worked on first.
//
//   auto found = discover::suggest_repos(home, registered, data_dir, 12);
//
// The walk looks at the folders `kSearchRoots` under `home`, two levels
// deep: a first-level folder with a `.git` (folder or file) is a candidate
// and is not entered; otherwise its subfolders with a `.git` are. At most
// 400 entries of each root and 200 of each first-level folder are looked
// at; hidden first-level folders are skipped. A candidate is resolved to
// its canonical path and dropped when it lies in `excluded` (compared with
// `excluded` resolved once, so a data directory reached through a link
// still hides its worktrees), when it was already seen, when it is a
// registered project's root, or when neither `.git/index` (or the `.git`
// file of a linked worktree) nor `.git/HEAD` has a readable time.
//
// Failures: none; whatever cannot be read only leaves something out.
// Blocks on the file system: run on the blocking pool. No state, any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/onboarding.h"

namespace kelvo::discover {

inline constexpr std::array<std::string_view, 13> kSearchRoots = {
    "dev", "code", "src", "projects", "Projects", "Developer", "work",
    "repos", "git", "GitHub", "Documents/GitHub", "workspace", "Code"};
inline constexpr std::size_t kRootEntries = 400;
inline constexpr std::size_t kSubfolderEntries = 200;
// The answer's size when none is asked for, and its largest.
inline constexpr std::size_t kDefaultLimit = 12;
inline constexpr std::size_t kMaxLimit = 50;

std::vector<types::RepoSuggestion> suggest_repos(const std::filesystem::path& home,
                                                 const std::set<std::string, std::less<>>& registered,
                                                 const std::filesystem::path& excluded, std::size_t limit);

}  // namespace kelvo::discover
