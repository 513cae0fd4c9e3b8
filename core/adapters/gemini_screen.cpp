// Gemini's screens, as its adapter reads them.
#include "core/adapters/clis.h"

#include "base/unicode.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters::clis {

ScreenReading Gemini::read_screen(const pty::ScreenShot& shot) const {
  // Its trust question and its sign-in (the choice of a method, the key,
  // the code from the browser, the wait for the browser): the one drawn
  // lowest is the one it asks now, an earlier one may still stand above.
  struct Dialog {
    const char* title;
    QuestionKind kind;
  };
  static constexpr Dialog kDialogs[] = {{"Do you trust the files in this folder?", QuestionKind::trust},
                                        {"Enter Gemini API Key", QuestionKind::sign_in},
                                        {"Enter the authorization code:", QuestionKind::sign_in},
                                        {"Logging in with Google", QuestionKind::sign_in},
                                        {"How would you like to authenticate", QuestionKind::sign_in}};
  const Dialog* asked = nullptr;
  int lowest = -1;
  for (const Dialog& d : kDialogs) {
    if (const int at = last_row_with(shot, d.title); at > lowest) {
      lowest = at;
      asked = &d;
    }
  }
  // Answered, its trust question stays drawn while it starts again, under
  // it the note that it does (which later screens leave above them).
  const auto rows = trimmed_rows(shot);
  int last_drawn = static_cast<int>(rows.size()) - 1;
  while (last_drawn >= 0 && rows[static_cast<std::size_t>(last_drawn)].empty()) --last_drawn;
  if (last_drawn >= 0 && rows[static_cast<std::size_t>(last_drawn)].find("is restarting to apply the trust changes") !=
                             std::string_view::npos) {
    return {ScreenState::loading};
  }
  if (asked) return {ScreenState::question, asked->kind, asked->title};
  if (shows(shot, "(esc to cancel")) return {ScreenState::working};

  // The input box: a row of "▄", the prompt row(s), a row of "▀".
  constexpr std::string_view kBoxTop = "\xe2\x96\x84\xe2\x96\x84\xe2\x96\x84";     // "▄▄▄"
  constexpr std::string_view kBoxBottom = "\xe2\x96\x80\xe2\x96\x80\xe2\x96\x80";  // "▀▀▀"
  const int top = last_row_starting(rows, kBoxTop);
  if (top < 0 || top + 1 >= static_cast<int>(rows.size()) || !rows[static_cast<std::size_t>(top) + 1].starts_with(">")) {
    return {};
  }
  // What the last turn left: the rows between the box of the user's last
  // message and the input box. A failed turn starts its banner with "✕ ",
  // and the rows up to its "ℹ" hint belong to it.
  const int message_end = top > 0 ? last_row_starting(rows, kBoxBottom, top - 1) : -1;
  for (int i = message_end + 1; i < top; ++i) {
    if (!rows[static_cast<std::size_t>(i)].starts_with("\xe2\x9c\x95 ")) continue;  // "✕ "
    int end = i + 1;
    while (end < top && !rows[static_cast<std::size_t>(end)].empty() &&
           !rows[static_cast<std::size_t>(end)].starts_with("\xe2\x84\xb9")) {  // "ℹ"
      ++end;
    }
    std::string words = words_of_rows(shot, i, end);
    return {ScreenState::error, QuestionKind::other, words.substr(std::string_view("\xe2\x9c\x95 ").size())};
  }
  return {ScreenState::prompt};
}


}  // namespace kelvo::adapters::clis
