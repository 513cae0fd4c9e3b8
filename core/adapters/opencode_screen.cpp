// OpenCode's screens, as its adapter reads them.
#include "core/adapters/clis.h"

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

ScreenReading OpenCode::read_screen(const pty::ScreenShot& shot) const {
  const auto rows = trimmed_rows(shot);
  // A configuration it cannot read stops it before its first screen.
  if (const int at = last_row_with(shot, "is not valid JSON"); at >= 0) {
    return {ScreenState::error, QuestionKind::other, std::string(rows[static_cast<std::size_t>(at)])};
  }
  // Its status row under the input box starts with a bar of "■" and "⬝"
  // while it works (and retries).
  for (std::size_t i = rows.size() > 2 ? rows.size() - 2 : 0; i < rows.size(); ++i) {
    if (rows[i].starts_with("\xe2\x96\xa0") || rows[i].starts_with("\xe2\xac\x9d")) return {ScreenState::working};
  }
  // The input box ends with "╹▀▀▀".
  if (last_row_starting(rows, "\xe2\x95\xb9\xe2\x96\x80") < 0) return {};
  // The last turn ends with its footer ("▣  <agent> · <model>"); a failed
  // one has a box ("┃ ...") of the error just above it, where a turn that
  // went well has its answer.
  const int footer = last_row_starting(rows, "\xe2\x96\xa3 ");  // "▣ "
  if (footer < 0 || rows[static_cast<std::size_t>(footer)].find("interrupted") != std::string_view::npos) {
    return {ScreenState::prompt};
  }
  constexpr std::string_view kBar = "\xe2\x94\x83";  // "┃"
  int i = footer - 1;
  while (i >= 0 && rows[static_cast<std::size_t>(i)].empty()) --i;
  if (i < 0 || rows[static_cast<std::size_t>(i)] != kBar) return {ScreenState::prompt};
  --i;
  std::string words;
  for (; i >= 0 && rows[static_cast<std::size_t>(i)].starts_with(kBar) && rows[static_cast<std::size_t>(i)] != kBar; --i) {
    const std::string_view text = trim_white_space(rows[static_cast<std::size_t>(i)].substr(kBar.size()));
    words = words.empty() ? std::string(text) : std::string(text) + " " + words;
  }
  if (words.empty()) return {ScreenState::prompt};
  return {ScreenState::error, QuestionKind::other, std::move(words)};
}


}  // namespace kelvo::adapters::clis
