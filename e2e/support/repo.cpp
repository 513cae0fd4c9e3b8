/*
 * Builds a small real repository by running git step by step; a git command that fails ends it
 * with an exception.
 */
#include "e2e/support/repo.h"

#include "e2e/support/run.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

fs::path make_repo(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  std::map<std::string, std::string> content = files;
  // Git refuses a commit with nothing in it, so there must be a file.
  if (content.empty()) content["README.md"] = "# test repository\n";
  for (const auto& [path, text] : content) write_file(dir / path, text);
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "Initial commit"});
  return dir;
}

}  // namespace kelvo::e2e
