// How deep a TOML text may make its tree, checked before the text reaches
// the TOML reader.
//
// The reader builds, walks and frees its tree recursively, so a text that
// anyone with access to a repository may have written (a dotted key or a
// table header of tens of thousands of parts, deeply nested arrays) could
// exhaust the thread's stack. `check_toml_bounds` is one linear pass with no
// recursion that reports the first place where a text goes over the limits:
//
//   "dotted key has more than 32 parts"          (a key or a table header)
//   "value nested more than 128 levels deep"     (headers, keys, arrays and
//                                                  inline tables together)
//
// Depth is counted conservatively: each part of a table header counts two
// levels (it may name the last table of an array of tables), each part of a
// key one, each array one. A configuration anyone writes by hand stays far
// below both limits.
//
// The pass follows TOML's structure (strings, comments, keys, arrays, inline
// tables) and accepts more than TOML does; where it meets text it cannot
// follow, the reader would stop there too, so it stops and reports nothing:
// the reader's own error then describes the problem. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::config {

inline constexpr std::size_t kMaxTomlKeyParts = 32;
inline constexpr std::size_t kMaxTomlDepth = 128;

struct TomlBoundsError {
  std::size_t offset;  // byte offset of the key part or bracket over the limit
  std::string message;
};

std::optional<TomlBoundsError> check_toml_bounds(std::string_view text);

}  // namespace kelvo::config
