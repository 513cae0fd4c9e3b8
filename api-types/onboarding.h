// Records of bringing a repository in: the suggested `kelvo.toml` of a
// folder, a repository found on disk, and opening a session's worktree on
// the desktop.
//
// `ConfigSuggestion`, `RepoSuggestion` and `OpenResult` are only written;
// `OpenRequest` is read by `json::read<T>` (unknown keys ignored, `target`
// required). Writing cannot fail. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace kelvo::types {

// Where a session's worktree opens: the user's editor or the file manager.
enum class OpenTarget { editor, folder };
BOOST_DESCRIBE_ENUM(OpenTarget, editor, folder)

// What stack detection found in a folder and the file it proposes.
struct ConfigSuggestion {
  std::vector<std::string> detected;  // stack labels, in the order found
  std::string toml;                   // the proposed file
  std::vector<std::string> notes;     // things to check before saving
  bool exists = false;                // the folder already has a kelvo.toml
};
BOOST_DESCRIBE_STRUCT(ConfigSuggestion, (), (detected, toml, notes, exists))
json::RecordSpec record_spec(const ConfigSuggestion*);

// A git repository found in the user's code folders.
struct RepoSuggestion {
  std::string path;  // canonical
  std::string name;  // the last component of `path`
  std::int64_t last_active = 0;  // unix ms
};
BOOST_DESCRIBE_STRUCT(RepoSuggestion, (), (path, name, last_active))
json::RecordSpec record_spec(const RepoSuggestion*);

struct OpenRequest {
  std::string target;  // "editor" or "folder"
};
BOOST_DESCRIBE_STRUCT(OpenRequest, (), (target))
json::RecordSpec record_spec(const OpenRequest*);

struct OpenResult {
  std::string opened_with;
};
BOOST_DESCRIBE_STRUCT(OpenResult, (), (opened_with))
json::RecordSpec record_spec(const OpenResult*);

}  // namespace kelvo::types
