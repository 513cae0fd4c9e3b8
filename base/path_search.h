// Finding a program on a PATH value: the one walk every program start and
// every "is it installed" question uses.
//
// A program name holding a slash is taken as is, without looking at the file.
// Otherwise each ":"-separated entry of the PATH value, in order, names a
// folder: a relative entry is taken from `from` (the working folder the
// child gets; empty means the core's own), and an empty entry is `from`
// itself. `<folder>/<program>` is the first candidate that is a regular file
// (symbolic links followed) with execute permission for the core. Candidates
// that exist but do not fit are reported in order, so that a caller can say
// why nothing was found.
//
// Reads the file system at every call (a program installed meanwhile is
// found); no state, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

enum class Candidate {
  missing,         // nothing of that name
  folder,          // a folder
  not_executable,  // a regular file without execute permission, or another kind of file
  program,         // an executable regular file
};

struct PathRule {
  std::filesystem::path from;  // relative and empty entries are taken from here
  // Look-ups that only ask whether a program is present pass over empty
  // entries and count any regular file: starting it reports the rest.
  bool skip_empty_entries = false;
  bool need_executable = true;
};

struct PathSearch {
  std::optional<std::string> found;  // the program, or the first candidate that fits
  // Each candidate before it that exists but did not fit, in order.
  std::vector<std::pair<std::string, Candidate>> passed_over;
};

PathSearch search_path(std::string_view program, std::string_view path_value,
                       const PathRule& rule = {});

}  // namespace kelvo
