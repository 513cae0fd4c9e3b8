/*
 * Expands variable references in one pass from left to right. Text up to the next `$` is copied,
 * then the characters after it decide between an escape, a braced name, a short name and plain
 * text. Each branch moves the position forward, so the loop ends.
 */
#include "config/expand_vars.h"

namespace kelvo::config {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

const std::string* lookup(std::span<const EnvVar> vars, std::string_view name) {
  for (const auto& [key, value] : vars) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

std::string expand_vars(std::string_view value, std::span<const EnvVar> vars) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    std::size_t dollar = value.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(value.substr(i));
      break;
    }
    out.append(value.substr(i, dollar - i));
    i = dollar;
    // Must come before the look at the next character, which would otherwise lie past the end.
    if (i + 1 == n) {  // a trailing `$`
      out += '$';
      break;
    }
    char next = value[i + 1];
    if (next == '$') {
      out += '$';
      // Skips both signs, so `$$A` gives `$A` and the name is not expanded.
      i += 2;
      continue;
    }
    std::string_view name;
    std::size_t ref_end;
    if (next == '{') {
      std::size_t close = value.find('}', i + 2);
      if (close == std::string_view::npos || close == i + 2) {
        // Unclosed or empty braces: the `$` is plain text and scanning goes
        // on at the `{`, so a later reference still expands.
        out += '$';
        ++i;
        continue;
      }
      name = value.substr(i + 2, close - (i + 2));
      ref_end = close + 1;
    } else {
      std::size_t end = i + 1;
      while (end < n && is_name_char(value[end])) ++end;
      if (end == i + 1) {
        out += '$';
        ++i;
        continue;
      }
      name = value.substr(i + 1, end - (i + 1));
      ref_end = end;
    }
    if (const std::string* found = lookup(vars, name)) {
      out += *found;
    } else {
      // An unknown name is copied with its `$` and braces, so `${NOPE}` comes out unchanged.
      out.append(value.substr(i, ref_end - i));
    }
    i = ref_end;
  }
  return out;
}

}  // namespace kelvo::config
