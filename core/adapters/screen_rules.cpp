/*
 * Reads a screen through a table of rules, each confined to one region of a frame the caller has
 * already located. match_rules walks the table, row_matches tests a single row, and drawn_at does
 * the column check for anchored rules. The first hit decides the reading, so table order is
 * priority.
 */
#include "core/adapters/screen_rules.h"

#include "base/unicode.h"

namespace kelvo::adapters {

// For the row "  > hi", column 2 gives "> hi"; column 1 fails because a blank is there, and column
// 3 because ">" comes before it.
std::optional<std::string_view> drawn_at(std::string_view row, int column) {
  if (column < 0) return std::nullopt;
  std::size_t pos = 0;
  for (int i = 0; i < column; ++i) {
    if (pos >= row.size()) return std::nullopt;
    if (!is_white_space(next_char(row, pos))) return std::nullopt;
  }
  if (pos >= row.size()) return std::nullopt;
  // A copy of the position is advanced, so the returned text still includes the character tested
  // here.
  std::size_t after = pos;
  if (is_white_space(next_char(row, after))) return std::nullopt;
  return row.substr(pos);
}

bool row_matches(std::string_view row, Match how, std::string_view text, int column) {
  if (column != kUnanchored) {
    const std::optional<std::string_view> rest = drawn_at(row, column);
    if (!rest) return false;
    switch (how) {
      case Match::contains:
        return rest->find(text) != std::string_view::npos;
      case Match::starts_with:
        return rest->starts_with(text);
      case Match::equals:
        return *rest == text;
      case Match::ends_with:
        return trim_white_space_end(*rest).ends_with(text);
    }
    return false;
  }
  switch (how) {
    case Match::contains:
      return row.find(text) != std::string_view::npos;
    case Match::starts_with:
      return trim_white_space(row).starts_with(text);
    case Match::equals:
      return trim_white_space(row) == text;
    case Match::ends_with:
      return trim_white_space(row).ends_with(text);
  }
  return false;
}

std::optional<ScreenReading> match_rules(const pty::ScreenShot& shot, const ScreenFrame& frame,
                                         std::span<const ScreenRule> rules) {
  const int rows_count = static_cast<int>(shot.rows.size());
  // Rules are the outer loop: an earlier rule matching near the bottom beats a later one matching
  // higher up.
  for (const ScreenRule& rule : rules) {
    if (rule.region == Region::transcript) continue;  // never read
    const RowRange range = frame[rule.region];
    if (range.empty()) continue;
    const int last = std::min(range.last, rows_count - 1);
    for (int i = range.first; i <= last; ++i) {
      const std::string_view row = shot.rows[static_cast<std::size_t>(i)];
      if (!row_matches(row, rule.match, rule.text, rule.column)) continue;
      if (rule.state == ScreenState::question) {
        ScreenReading asks{rule.state, rule.question, std::string(rule.text)};
        const RowRange rows =
            rule.region == Region::dialog && !frame.whole_dialog.empty() ? frame.whole_dialog : RowRange{range.first, last};
        // RowRange includes its last row while words_of_rows excludes its end, hence the + 1.
        asks.dialog = words_of_rows(shot, rows.first, rows.last + 1);
        return asks;
      }
      if (rule.state != ScreenState::error) return ScreenReading{rule.state};
      // The banner: this row and those after it in the region that belong to it.
      int end = i + 1;
      // With a match on row 10 and row 12 empty, end stops at 12 and the banner is rows 10 and 11.
      while (end <= last) {
        const std::string_view next = trim_white_space(shot.rows[static_cast<std::size_t>(end)]);
        if (next.empty() || (!rule.banner_end.empty() && next.starts_with(rule.banner_end))) break;
        ++end;
      }
      std::string words = words_of_rows(shot, i, end);
      if (rule.match == Match::starts_with) {
        const std::string_view t = trim_white_space(rule.text);
        // A rule text "Error: " is trimmed to "Error:", so "Error: quota exceeded" leaves "quota
        // exceeded". The new string is built before the assignment replaces the one being viewed.
        if (std::string_view(words).starts_with(t)) words = std::string(trim_white_space(std::string_view(words).substr(t.size())));
      }
      return ScreenReading{ScreenState::error, QuestionKind::other, std::move(words)};
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::adapters
