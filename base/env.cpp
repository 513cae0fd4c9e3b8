/*
 * Reads single variables as checked text or seconds, and turns the process environment into
 * ordered pairs that can be merged, searched and written as lines. Merging keeps names unique in a
 * list that starts empty.
 */
#include "base/env.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

// Declared outside the namespace, because inside it the name would mean a different variable from
// the C library's.
extern char** environ;

namespace kelvo {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::chrono::seconds> env_seconds(const char* name) {
  const std::optional<std::string> text = env_text(name);
  if (!text) return std::nullopt;
  const std::string_view value(*text);
  std::uint32_t seconds = 0;
  // from_chars accepts no sign or leading space for an unsigned type, and the end check refuses
  // leftovers: "30s" parses 30 but stops at the s.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

EnvPairs inherited_env() {
  EnvPairs own;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A and "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    own.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  EnvPairs env;
  // Merging into an empty list removes duplicates: A=1, B=2, A=3 becomes A=3, B=2.
  merge_env(env, own);
  return env;
}

void merge_env(EnvPairs& env, const EnvPairs& later) {
  for (const auto& [name, value] : later) {
    bool replaced = false;
    for (auto& [k, v] : env) {
      if (k == name) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
}

std::optional<std::string> env_value(const EnvPairs& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> env_lines(const EnvPairs& env) {
  std::vector<std::string> lines;
  lines.reserve(env.size());
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

}  // namespace kelvo
