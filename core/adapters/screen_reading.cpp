/*
 * Searches the rows of a rendered screen, flattens them into words, and derives two kinds of
 * reading: the error an exited program left, and a question found by patterns. The pattern search
 * works on the flattened words, while the exit reader walks the rows from the bottom up and tests
 * them with names_error. Results come from the arguments alone, with no state kept between calls.
 */
#include "core/adapters/screen_reading.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace kelvo::adapters {

std::string_view question_notice(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::trust:
      return "The agent is asking to trust this repository (once per repo). Answer in the terminal.";
    case QuestionKind::sign_in:
      return "The agent wants you to sign in. Answer in the terminal.";
    case QuestionKind::other:
      break;
  }
  return "The agent is asking you something. Answer in the terminal.";
}

// The views point into the shot's own strings, so the shot must outlive the result and keep its
// rows unchanged.
std::vector<std::string_view> trimmed_rows(const pty::ScreenShot& shot) {
  std::vector<std::string_view> out;
  out.reserve(shot.rows.size());
  for (const std::string& row : shot.rows) out.push_back(trim_white_space(row));
  return out;
}

int last_row_with(const pty::ScreenShot& shot, std::string_view text) {
  // The size becomes an int before the subtraction, so an empty shot starts at -1 and skips the
  // loop; unsigned arithmetic would wrap.
  for (int i = static_cast<int>(shot.rows.size()) - 1; i >= 0; --i) {
    if (shot.rows[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
  }
  return -1;
}

bool shows(const pty::ScreenShot& shot, std::string_view text) { return last_row_with(shot, text) >= 0; }

std::string words_of_rows(const pty::ScreenShot& shot, int first, int last) {
  std::string out;
  // Clamping lets callers pass bounds outside the screen; a range that ends up empty gives an
  // empty string.
  first = std::max(first, 0);
  last = std::min(last, static_cast<int>(shot.rows.size()));
  for (int i = first; i < last; ++i) {
    for (std::string_view word : split_white_space(shot.rows[static_cast<std::size_t>(i)])) {
      if (!out.empty()) out += ' ';
      out.append(word);
    }
  }
  return out;
}

std::string screen_words(const pty::ScreenShot& shot) {
  return words_of_rows(shot, 0, static_cast<int>(shot.rows.size()));
}

int last_row_starting(const std::vector<std::string_view>& rows, std::string_view prefix, int from) {
  // A start past the end also falls back to the last row. With no rows this gives -1, and the loop
  // does not run.
  if (from < 0 || from >= static_cast<int>(rows.size())) from = static_cast<int>(rows.size()) - 1;
  for (int i = from; i >= 0; --i) {
    if (rows[static_cast<std::size_t>(i)].starts_with(prefix)) return i;
  }
  return -1;
}

namespace {

// The row's words in lower case, split at everything that is not a letter
// or a digit ("TypeError:" gives "typeerror").
std::vector<std::string> lower_words(std::string_view row) {
  std::vector<std::string> words;
  std::string word;
  for (const char ch : row) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up stay in the word, so a multi-byte UTF-8 character is not split. The
    // unsigned cast matters: as a signed char such a byte would be negative and end the word.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
      word += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c + 32);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether a row names an error: a word that is one ("error", "TypeError",
// "fatal", "failed", "refused", ...) or "not found", unless a count of none
// stands before it. A tally such as "lint: 0 errors, 2 warnings" or
// "12 passed, 0 failed" names none: the plural and a zero are not failures.
bool names_error(std::string_view row) {
  static constexpr std::string_view kWords[] = {"fatal",   "failed", "failure", "unable", "invalid",
                                                "denied",  "refused", "panic",  "panicked"};
  const std::vector<std::string> words = lower_words(row);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only the word directly before counts, compared whole: "0 failed" names no error, but "10
    // failed" does, because "10" is not "0".
    const bool none_before = i > 0 && (words[i - 1] == "0" || words[i - 1] == "no");
    // The suffix test accepts "typeerror" and rejects "errors", which is how a plural tally drops
    // out.
    bool names = w.ends_with("error") || w.ends_with("exception") ||
                 std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords) ||
                 (w == "found" && i > 0 && words[i - 1] == "not");
    if (names && !none_before) return true;
  }
  return false;
}

// A row of a stack trace under the error it traces.
bool trace_row(std::string_view row) { return row.starts_with("at "); }

}  // namespace

ScreenReading exit_error_from_rows(const pty::ScreenShot& shot, int after_row) {
  constexpr int kLastRows = 4;
  int rows_with_text = 0;
  std::optional<std::string_view> last_printed;
  // Going upward makes the lowest matching row win. For "TypeError: bad", "at run", "bye", the
  // scan notes "bye" as last printed, passes the trace row, and returns the TypeError row.
  for (int i = static_cast<int>(shot.rows.size()) - 1; i > after_row; --i) {
    const std::string_view row = trim_white_space(shot.rows[static_cast<std::size_t>(i)]);
    if (row.empty()) continue;
    if (!trace_row(row)) {
      // The count applies only when no prompt row was given. The fifth text row from the bottom
      // stops the scan before its words are tested, so an error named there is not reported.
      if (after_row < 0 && ++rows_with_text > kLastRows) break;
      if (!last_printed) last_printed = row;
    }
    if (names_error(row)) return {ScreenState::error, QuestionKind::other, std::string(row)};
  }
  // Reached when no scanned row names an error. If only blank or "at ..." rows were seen,
  // last_printed is unset and the reading stays unknown.
  if (last_printed) return {ScreenState::error, QuestionKind::other, std::string(*last_printed)};
  return {};
}

ScreenReading question_from_patterns(const pty::ScreenShot& shot, const std::vector<std::string>& sign_in,
                                     const std::vector<std::string>& trust) {
  if (sign_in.empty() && trust.empty()) return {};
  const std::string words = screen_words(shot);
  const auto asks = [&](QuestionKind kind, const std::string& p) {
    ScreenReading r{ScreenState::question, kind, p};
    r.dialog = words;
    return r;
  };
  // Sign-in patterns win when both lists match. Patterns need single spaces between words, as the
  // screen's words are joined that way, and an empty pattern would match any screen.
  for (const std::string& p : sign_in) {
    if (words.find(p) != std::string::npos) return asks(QuestionKind::sign_in, p);
  }
  for (const std::string& p : trust) {
    if (words.find(p) != std::string::npos) return asks(QuestionKind::trust, p);
  }
  return {};
}

}  // namespace kelvo::adapters
