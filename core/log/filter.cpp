/*
 * Turns filter text such as "warn,kelvo_core::git=debug" into a list of directives and decides
 * from that list whether an event passes. Parsing is all or nothing: the first malformed piece
 * ends it without a filter, and the caller picks the fallback. The list keeps the written order,
 * which matching needs to settle ties between prefixes of equal length.
 */
#include "core/log/filter.h"

#include <algorithm>
#include <cctype>

namespace kelvo::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  if (trim(text).empty()) return std::nullopt;
  std::size_t pos = 0;
  // The bound includes text.size(), so a trailing comma yields one last empty piece, which is
  // skipped; the final piece moves pos past the end.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;  // "info," is the same as "info"
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  // Reached with nothing parsed when the text is commas alone.
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// Dereferenced unchecked, so kDefaultFilter must stay text that parse accepts.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A plain text prefix, not whole module names: "kelvo_core::git" also matches
    // "kelvo_core::github".
    if (!target.starts_with(d.target)) continue;
    // Later directives of the same specificity win, as when a user appends
    // to a filter.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // Without a bare level, targets that no directive names are off.
  if (!best) return false;
  // Relies on Level being declared in rising order, trace to error.
  return level >= best->level;
}

}  // namespace kelvo::log
