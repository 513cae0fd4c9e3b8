/*
 * Extracts major and minor from git's version output and compares them with the minimum.
 */
#include "core/git/git_version.h"

#include <vector>

#include "base/unicode.h"
#include "core/git/diff_parsers.h"

namespace kelvo::git {

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view output) {
  const std::vector<std::string_view> words = split_white_space(output);
  if (words.size() < 3) return std::nullopt;

  // For "git version 2.39.1" this is "2.39.1", which gives 2 and 39.
  const std::string_view word = words[2];
  const std::size_t first_dot = word.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = word.substr(first_dot + 1);
  const auto major = parse_u32(word.substr(0, first_dot));
  // Without a second dot, find gives npos and substr keeps the whole rest, so "2.39" parses too.
  const auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

bool supported_version(std::uint32_t major, std::uint32_t minor) {
  return major > 2 || (major == 2 && minor >= 38);
}

}  // namespace kelvo::git
