// Git repositories for tests: real git, in a private folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvo::e2e {

// Makes `dir` a repository on branch `main` with one commit holding
// `files` (path -> content; a README when empty). Returns `dir`.
std::filesystem::path make_repo(const std::filesystem::path& dir, const std::map<std::string, std::string>& files = {});

}  // namespace kelvo::e2e
