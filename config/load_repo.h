// Loading and checking a project's `kelvo.toml`.
//
// None of these operations fails: every problem becomes a `Diagnostic`, and
// a configuration that cannot be used is replaced by the default one. Nothing
// is cached; callers load again whenever they need the configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/repo_config.h"

namespace kelvo::config {

enum class Severity { Error, Warning };

struct Diagnostic {
  // 1-based line and column (in characters); both present or both absent.
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::string message;
  Severity severity = Severity::Error;

  bool operator==(const Diagnostic&) const = default;
};

// When `diagnostics` holds an error it holds only that one and `config` is
// the default; otherwise it holds one warning (without position) per key
// the reader skipped, in the order met. A missing file gives `exists` false,
// no diagnostics and the default configuration.
struct LoadedRepo {
  RepoConfig config;
  std::vector<Diagnostic> diagnostics;
  bool exists = false;

  bool has_error() const;
};

// The file `kelvo.toml` directly inside `root`. A file that cannot be read
// (not a regular file, larger than 1 MiB, not UTF-8, ...) gives one error
// "cannot read {path}: {reason}" and `exists` true.
LoadedRepo load_repo(const std::filesystem::path& root);

// A text meant to be a `kelvo.toml`; `exists` is always true. A text nested
// deeper than the reader can safely take (config/toml_bounds.h) fails as a
// syntax error does: one error with the position of the part over the bound.
LoadedRepo parse_repo(std::string_view text);

// The strict check before saving: every diagnostic of `parse_repo` as an
// error, with " (ignored)" replaced by " (not in the kelvo.toml schema)".
// Empty when the text is valid and has no unrecognised key.
std::vector<Diagnostic> validate_repo(std::string_view text);

}  // namespace kelvo::config
