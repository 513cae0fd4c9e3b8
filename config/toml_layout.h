// A layout scanner for TOML text: splits a document into its statements
// (table headers and key/value statements) so that parts of a file can be
// removed or added while every other byte is written back as it was.
//
// Each statement owns the comment and blank lines directly in front of it
// and the rest of its last line (trailing white space, a comment, the line
// feed). Comment and blank lines after the last statement are the
// document's trailing trivia.
//
// The scanner trusts its input to be a valid TOML document: check it with a
// TOML reader first. On text it cannot follow it fails rather than guess.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::config {

struct TomlStatement {
  enum class Kind { Table, ArrayTable, KeyValue };

  Kind kind;
  std::size_t trivia_begin;  // first byte of the comment/blank lines in front
  std::size_t begin;         // first byte of the statement's first line
  std::size_t end;           // one past its last line's line feed (or the text's end)
  // The key as decoded from the text: a header's table path, or the dotted
  // key of a key/value statement relative to its table.
  std::vector<std::string> key;
};

struct TomlLayout {
  std::vector<TomlStatement> statements;
  std::size_t trailing_begin;  // first byte of the trailing comment/blank lines
};

Result<TomlLayout> scan_toml_layout(std::string_view text);

}  // namespace kelvo::config
