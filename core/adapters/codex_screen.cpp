// Codex's screens, as its adapter reads them.
#include "core/adapters/clis.h"

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

namespace {

constexpr std::string_view kRule = "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";  // "───"

// The rows [first, last] of the block of non-empty rows that ends at or
// above `from`: the output a turn left just above a program's input box.
std::pair<int, int> block_above(const std::vector<std::string_view>& rows, int from) {
  int last = from;
  while (last >= 0 && rows[static_cast<std::size_t>(last)].empty()) --last;
  int first = last;
  while (first > 0 && !rows[static_cast<std::size_t>(first - 1)].empty()) --first;
  return {first, last};
}

}  // namespace

ScreenReading Codex::read_screen(const pty::ScreenShot& shot) const {
  // Sign-in screens, most specific first: each is told apart by its title.
  for (const char* title : {"Paste or type your API key", "Finish signing in via your browser",
                            "Sign in with ChatGPT", "Sign in another way"}) {
    if (shows(shot, title)) return {ScreenState::question, QuestionKind::sign_in, title};
  }
  if (shows(shot, "Trust this folder?")) return {ScreenState::question, QuestionKind::trust, "Trust this folder?"};
  // Its Ctrl-C during a turn asks what becomes of the task.
  if (shows(shot, "Task is still running")) {
    return {ScreenState::question, QuestionKind::other, "Task is still running"};
  }
  if (shows(shot, "esc to interrupt")) return {ScreenState::working};

  // The prompt box: a row starting with "›" between two rules, and below
  // it the model and folder ("<model> <effort> · <folder>"), which the
  // screen it shows while it loads (and loses keys) does not have yet.
  const auto rows = trimmed_rows(shot);
  const int bottom = last_row_starting(rows, kRule);
  const int top = bottom > 0 ? last_row_starting(rows, kRule, bottom - 1) : -1;
  if (top < 0) {
    // A program that quit before its first screen prints why, alone.
    if (const int at = last_row_starting(rows, "Error "); at >= 0) {
      return {ScreenState::error, QuestionKind::other, std::string(rows[static_cast<std::size_t>(at)])};
    }
    return {};
  }
  bool ready = false;
  for (std::size_t i = static_cast<std::size_t>(bottom) + 1; i < rows.size(); ++i) {
    if (rows[i].find(" \xc2\xb7 ") != std::string_view::npos) ready = true;  // " · "
  }
  if (!ready) return {ScreenState::loading};

  // What its last turn left above the box: a banner ("■ ...") is a failed
  // turn, unless it tells of the user's interruption.
  const auto [first, last] = block_above(rows, top - 1);
  if (last >= 0) {
    const std::string_view head = rows[static_cast<std::size_t>(first)];
    constexpr std::string_view kBanner = "\xe2\x96\xa0 ";  // "■ "
    if (head.starts_with(kBanner) && !head.starts_with("\xe2\x96\xa0 Conversation interrupted")) {
      std::string words = words_of_rows(shot, first, last + 1);
      return {ScreenState::error, QuestionKind::other, words.substr(kBanner.size())};
    }
  }
  return {ScreenState::prompt};
}


}  // namespace kelvo::adapters::clis
