// Rewrites the `team` section of a `kelvo.toml` text with a new roster,
// writing every other byte of the file back as it was: comments, blank
// lines, key order and quoting. Carriage returns are dropped (CRLF files come
// back with LF line ends) and every statement line ends with a line feed.
//
// The old `team` key goes whatever its form (`[team]`, `[[team.members]]`,
// sub-tables, an inline table, dotted `team.` keys at the root), together
// with the comment and blank lines in front of its lines. Unless the roster
// is empty, the new section is written as one `[[team.members]]` block per
// member, each preceded by an empty line unless nothing comes before it,
// after the table met last when walking the document in key order (in the
// usual layout: at the end, before trailing comment lines).
//
// Members are written as given (`id`, `name`, `role` always; `strengths`,
// `agent`, `model` and `photo` only when not blank) and never checked.
// Fails only when the text is not a valid TOML document or is nested deeper
// than the reader can safely take (config/toml_bounds.h); the error text
// then begins "TOML parse error at line {}, column {}". A leading byte-order
// mark stays the text's first bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/repo_config.h"

namespace kelvo::config {

Result<std::string> set_team(std::string_view text, std::span<const TeamMemberConfig> members);

// A TOML string holding `value` exactly, in the plainest style that can hold
// it: "basic", 'literal', multi-line basic, multi-line literal, or an
// escaped basic string.
std::string toml_string(std::string_view value);

// Whether the text is empty or only Unicode white space.
bool is_blank(std::string_view value);

}  // namespace kelvo::config
