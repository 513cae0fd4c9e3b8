// Expansion of `$NAME` and `${NAME}` references in configuration values.
//
// Pure text processing over an explicit list of variables: the process
// environment is never consulted. `$$` gives `$`; a short name is the
// longest run of ASCII letters, digits and `_` after the `$`; a braced name
// is everything up to the first `}`. Unknown names, `${}`, an unclosed `${`
// and a `$` followed by no name stay as written. Substituted values are not
// scanned again.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::config {

// (name, value); when a name occurs twice, the first pair wins.
using EnvVar = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvVar>;

std::string expand_vars(std::string_view value, std::span<const EnvVar> vars);

}  // namespace kelvo::config
