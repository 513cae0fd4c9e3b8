#include "core/adapters/screen_reading.h"

#include <algorithm>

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

std::vector<std::string_view> trimmed_rows(const pty::ScreenShot& shot) {
  std::vector<std::string_view> out;
  out.reserve(shot.rows.size());
  for (const std::string& row : shot.rows) out.push_back(trim_white_space(row));
  return out;
}

int last_row_with(const pty::ScreenShot& shot, std::string_view text) {
  for (int i = static_cast<int>(shot.rows.size()) - 1; i >= 0; --i) {
    if (shot.rows[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
  }
  return -1;
}

bool shows(const pty::ScreenShot& shot, std::string_view text) { return last_row_with(shot, text) >= 0; }

std::string words_of_rows(const pty::ScreenShot& shot, int first, int last) {
  std::string out;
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
  if (from < 0 || from >= static_cast<int>(rows.size())) from = static_cast<int>(rows.size()) - 1;
  for (int i = from; i >= 0; --i) {
    if (rows[static_cast<std::size_t>(i)].starts_with(prefix)) return i;
  }
  return -1;
}

ScreenReading exit_error_from_rows(const pty::ScreenShot& shot, int after_row) {
  static constexpr std::string_view kWords[] = {"error", "failed", "unable", "not found", "invalid", "denied"};
  constexpr int kLastRows = 4;
  int rows_with_text = 0;
  for (int i = static_cast<int>(shot.rows.size()) - 1; i > after_row; --i) {
    const std::string_view row = trim_white_space(shot.rows[static_cast<std::size_t>(i)]);
    if (row.empty()) continue;
    if (after_row < 0 && !row.starts_with("at ") && ++rows_with_text > kLastRows) break;
    std::string lower(row);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (std::string_view word : kWords) {
      if (lower.find(word) != std::string::npos) return {ScreenState::error, QuestionKind::other, std::string(row)};
    }
  }
  return {};
}

ScreenReading question_from_patterns(const pty::ScreenShot& shot, const std::vector<std::string>& sign_in,
                                     const std::vector<std::string>& trust) {
  if (sign_in.empty() && trust.empty()) return {};
  const std::string words = screen_words(shot);
  for (const std::string& p : sign_in) {
    if (words.find(p) != std::string::npos) return {ScreenState::question, QuestionKind::sign_in, p};
  }
  for (const std::string& p : trust) {
    if (words.find(p) != std::string::npos) return {ScreenState::question, QuestionKind::trust, p};
  }
  return {};
}

}  // namespace kelvo::adapters
