// The lexical cursor shared by the scanners of TOML text in this folder (the
// depth pre-check and the layout scanner): a position in a text and the
// steps over white space, line breaks, comments and multi-line strings that
// both take the same way. What a scanner makes of keys, scalars and one-line
// strings stays its own.
//
// The position never goes past the end, except by the one byte a backslash
// at the very end of a text steps over (`skip_escape`); every query below
// takes a position at or past the end as the end, and a scanner stops there
// as at any unterminated string. Internal to config/. Pure; one cursor per
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::config {

class TomlCursor {
 public:
  explicit TomlCursor(std::string_view text) : t_(text) {}

 protected:
  bool at_end() const { return p_ >= t_.size(); }
  // The byte `ahead` bytes on, '\0' past the end.
  char peek(std::size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }
  bool starts_with(std::string_view s) const {
    return p_ <= t_.size() && t_.substr(p_, s.size()) == s;
  }
  // A line feed, or a carriage return and a line feed.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Only where at_newline().
  void skip_newline() { p_ += peek() == '\r' ? 2 : 1; }
  // Spaces and tabs.
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  // Up to the line break that ends the comment, or the end.
  void skip_comment() {
    while (!at_end() && !at_newline()) ++p_;
  }
  // White space, line breaks and comments, as allowed between statements
  // and inside arrays.
  void skip_ws_newlines_comments();
  // A byte-order mark at the start of the text.
  void skip_byte_order_mark() {
    if (p_ == 0 && starts_with("\xEF\xBB\xBF")) p_ = 3;
  }
  // A backslash and the byte after it.
  void skip_escape() { p_ += 2; }
  // A multi-line string from its opening delimiter (`"""` or `'''`; `quote`
  // is its first byte); the closing delimiter may be preceded by up to two
  // more quotes. False when the text ends first.
  bool skip_multiline_string(char quote);

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace kelvo::config
