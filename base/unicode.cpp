/*
 * Classifies, trims, splits, counts and lower-cases UTF-8 text. Walks start at byte 0 and move by
 * whole characters with next_char, which advances at least one byte, so ill-formed input cannot
 * stall a loop. The functions that return string_view give slices of the caller's text, valid only
 * as long as its bytes are; the lower-casing ones build new strings and take their mapping from
 * utf8proc.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace kelvo {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends just before U+200B, the zero width space, which does not have the property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_end(std::string_view text) {
  // Scan forward, remembering where the last non-space character ended, so
  // that multi-byte characters are never split.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // next_char moves this copy, so begin stays on the first character that is not white space.
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  return trim_white_space_end(text.substr(begin));
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Ill-formed bytes count one each, as next_char steps over them singly.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) next_char(text, pos);
  return text.substr(0, pos);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise start is the open word's first byte.
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const bool space = is_white_space(next_char(text, pos));
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

namespace {

// Appends the lower-case form of `c`.
void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {  // the one unconditional lower-case mapping to two characters
    out += 'i';
    append_utf8(out, 0x307);
    return;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  // Only a first guess: the result can outgrow it, as one invalid byte becomes the three bytes of
  // U+FFFD.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {  // ASCII without the table
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++pos;
      continue;
    }
    append_lower(out, next_char(text, pos));
  }
  return out;
}

std::vector<std::string> lower_alnum_runs(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) out.push_back(std::move(run));
    // A moved-from string holds an unspecified value, so it is cleared before the next run is
    // built in it.
    run.clear();
  };
  auto take = [&](char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        append_utf8(run, c);
        break;
      default:
        end_run();
    }
  };
  for (std::size_t pos = 0; pos < text.size();) {
    // An ill-formed byte decodes as U+FFFD, a symbol: it separates.
    const char32_t c = next_char(text, pos);
    if (c == 0x130) {  // the one unconditional lower-case mapping to two characters
      take(U'i');
      // U+0307 is a combining mark, neither letter nor number, so it ends the run: U+0130 followed
      // by "stanbul" gives "i" and "stanbul".
      take(0x307);
      continue;
    }
    take(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  end_run();
  return out;
}

}  // namespace kelvo
