/*
 * Walks a PATH value entry by entry and stops at the first candidate that fits the caller's rule.
 * look_at sorts each candidate into a kind with stat and access; search_path then returns it as
 * found or notes it as passed over.
 */
#include "base/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kelvo {

namespace {

struct Look {
  Candidate kind = Candidate::missing;
  bool regular_file = false;
};

// Any failure of stat counts as missing. Folders are sorted out before access, as X_OK on a folder
// would mean permission to search it.
Look look_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {Candidate::folder, false};
  bool regular = S_ISREG(st.st_mode);
  if (regular && ::access(path.c_str(), X_OK) == 0) return {Candidate::program, true};
  return {Candidate::not_executable, regular};
}

}  // namespace

PathSearch search_path(std::string_view program, std::string_view path_value,
                       const PathRule& rule) {
  PathSearch search;
  if (program.find('/') != std::string_view::npos) {
    search.found = std::string(program);
    return search;
  }
  // The file checked is the file the child executes once it has changed to
  // that folder: a relative `from` would be taken twice.
  std::error_code ec;
  std::filesystem::path from = rule.from;
  if (from.is_relative() && !from.empty()) from = std::filesystem::absolute(from, ec);
  std::string_view rest = path_value;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() || !rule.skip_empty_entries) {
      // An absolute entry replaces `from` here: with from /w, bin gives /w/bin and /bin stays
      // /bin.
      std::filesystem::path folder = from / std::filesystem::path(entry);
      if (entry.empty() && from.empty()) folder = ".";
      std::filesystem::path candidate = folder / program;
      Look look = look_at(candidate);
      if (look.kind == Candidate::program || (!rule.need_executable && look.regular_file)) {
        search.found = candidate.string();
        return search;
      }
      if (look.kind != Candidate::missing) search.passed_over.emplace_back(candidate.string(), look.kind);
    }
    if (colon == std::string_view::npos) break;
    // A trailing colon leaves an empty rest, which the next round takes as one last, empty entry.
    rest.remove_prefix(colon + 1);
  }
  return search;
}

}  // namespace kelvo
