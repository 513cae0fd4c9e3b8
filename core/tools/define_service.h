// Adding a dev server an agent defines to its worktree's `kelvo.toml`.
//
// The file is read whole, the new `[run.<name>]` table appended, the result
// parsed, and only a valid text written back through the repository-file
// writer (temporary file beside it, synced, renamed; the file keeps its
// mode, a new one gets 0666 less the umask). Nothing is written unless every
// step before the write succeeded, so the user's file is never lost:
// - only a missing file counts as empty; any other read failure fails with
//   "cannot read kelvo.toml: {reason}";
// - a `kelvo.toml` that is a link is written at its target when that lies
//   inside the worktree, and refused with "kelvo.toml is a link outside the
//   repository" otherwise;
// - `cwd` must pass `git::safe_relative` (its error is the failure);
// - a text that would not parse fails with "that would make kelvo.toml
//   invalid: {first error}".
// Values are written as single-line TOML strings (`config::toml_line_string`).
//
// Blocks on the file system: call on the blocking pool. The caller
// serialises calls for one worktree: the read and the write are not atomic
// together.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::tools {

inline constexpr std::string_view kBadServiceName = "name must be letters, digits, - or _";

// Not empty, and only ASCII letters, digits, "-" and "_": a name that is
// safe as a TOML key and as part of a file name.
bool valid_service_name(std::string_view name);

struct ServiceDefinition {
  std::string name;                // valid_service_name
  std::string cmd;                 // written as given
  std::optional<std::string> url;  // trimmed, not empty
  std::optional<std::string> cwd;  // trimmed, not empty
};

// The text with the service's table appended: a line feed first when the
// text does not end with one, then "\n[run.{name}]\ncmd = …\n", then the
// `url` and `cwd` lines when given.
Result<std::string> with_service(std::string text, const ServiceDefinition& service);

// Appends the service to `worktree`'s kelvo.toml as described above.
Result<void> add_service_to_repo_config(const std::filesystem::path& worktree, const ServiceDefinition& service);

}  // namespace kelvo::tools
