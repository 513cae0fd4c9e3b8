/*
 * Walks the text from front to back and cuts it into statements whose byte ranges join up: the
 * trivia of each starts where the one before it ended. Header paths and the keys of key/value
 * statements are decoded, while values are only stepped over to find where the statement ends. The
 * reading helpers share the cursor's position and leave it where they stopped when they return
 * false, so scan() can name that byte in its error.
 */
#include "config/toml_layout.h"

#include <cstdint>

#include "base/utf8.h"
#include "config/toml_scan.h"

namespace kelvo::config {
namespace {

// ASCII only, unlike the depth check's version: a bare key with other bytes ends early here and
// the scan fails.
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner : TomlCursor {
 public:
  explicit Scanner(std::string_view text) : TomlCursor(text) {}

  Result<TomlLayout> scan() {
    TomlLayout layout;
    // A byte-order mark travels with whatever comes first.
    skip_byte_order_mark();
    for (;;) {
      // The first statement starts at 0 and not at the position, which may already be past a
      // byte-order mark: with a mark and then `a = 1`, trivia_begin is 0 and begin is 3.
      std::size_t trivia_begin = layout.statements.empty() ? 0 : p_;
      // Skip whole comment and blank lines.
      for (;;) {
        std::size_t line = p_;
        skip_ws();
        if (at_end()) break;
        if (at_newline()) {
          skip_newline();
          continue;
        }
        if (peek() == '#') {
          skip_comment();
          if (at_end()) break;
          skip_newline();
          continue;
        }
        // Back to the start of the line, so that indentation belongs to the statement and not to
        // its trivia.
        p_ = line;
        break;
      }
      if (at_end()) {
        // Equals the text's size when nothing follows the last statement, and 0 when the text has
        // no statements.
        layout.trailing_begin = trivia_begin;
        return layout;
      }
      TomlStatement st{};
      st.trivia_begin = trivia_begin;
      st.begin = p_;
      skip_ws();
      if (peek() == '[') {
        ++p_;
        st.kind = TomlStatement::Kind::Table;
        if (peek() == '[') {
          ++p_;
          st.kind = TomlStatement::Kind::ArrayTable;
        }
        if (!read_key(st.key)) return fail();
        if (peek() != ']') return fail();
        ++p_;
        if (st.kind == TomlStatement::Kind::ArrayTable) {
          if (peek() != ']') return fail();
          ++p_;
        }
      } else {
        st.kind = TomlStatement::Kind::KeyValue;
        if (!read_key(st.key)) return fail();
        if (peek() != '=') return fail();
        ++p_;
        skip_ws();
        if (!skip_value()) return fail();
      }
      skip_ws();
      if (peek() == '#') skip_comment();
      // The last statement may end with the text instead of a line break. Anything else left on
      // the line fails, such as the second number in `a = 1 2`.
      if (!at_end()) {
        if (!at_newline()) return fail();
        skip_newline();
      }
      st.end = p_;
      layout.statements.push_back(std::move(st));
    }
  }

 private:
  Result<TomlLayout> fail() const {
    return Error::invalid("cannot follow the TOML layout at byte " + std::to_string(p_));
  }

  // A dotted key with optional white space around its dots; leaves the
  // position after the white space that follows it.
  bool read_key(std::vector<std::string>& parts) {
    // Dots inside quotes do not split: `a."b.c".d` yields the three parts a, b.c and d.
    for (;;) {
      skip_ws();
      std::string part;
      if (peek() == '"') {
        if (!read_basic_string(&part)) return false;
      } else if (peek() == '\'') {
        if (!read_literal_string(&part)) return false;
      } else {
        std::size_t start = p_;
        while (!at_end() && is_bare_key_char(t_[p_])) ++p_;
        if (p_ == start) return false;
        part.assign(t_.substr(start, p_ - start));
      }
      parts.push_back(std::move(part));
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
    }
  }

  // A one-line basic string starting at `"`; decodes it into `out` if given.
  bool read_basic_string(std::string* out) {
    ++p_;
    while (!at_end()) {
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\n') return false;
      // The escape is consumed whole, so the quote in `\"` cannot end the string.
      if (c == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      if (out) *out += c;
      ++p_;
    }
    return false;
  }

  // Called with the position on the backslash. At the end of the text peek() gives '\0', which
  // falls to the default case and fails.
  bool read_escape(std::string* out) {
    ++p_;  // the backslash
    char e = peek();
    ++p_;
    char plain = 0;
    switch (e) {
      case 'b': plain = '\b'; break;
      case 't': plain = '\t'; break;
      case 'n': plain = '\n'; break;
      case 'f': plain = '\f'; break;
      case 'r': plain = '\r'; break;
      case 'e': plain = '\x1b'; break;
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        // Checked before the loop, which indexes the text directly.
        if (p_ + digits > t_.size()) return false;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          char h = t_[p_ + k];
          cp <<= 4;
          if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
          else return false;
        }
        p_ += digits;
        if (out) append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool read_literal_string(std::string* out) {
    ++p_;
    std::size_t start = p_;
    while (!at_end() && t_[p_] != '\'' && t_[p_] != '\n') ++p_;
    // The loop also stops at a line feed or the end of the text; only a quote closes the string.
    if (peek() != '\'') return false;
    if (out) out->assign(t_.substr(start, p_ - start));
    ++p_;
    return true;
  }

  // Recurses for each nested array or inline table, so stack use grows with nesting. Triple quotes
  // are tested first, since `"""` would otherwise read as an empty string followed by a stray
  // quote.
  bool skip_value() {
    char c = peek();
    if (starts_with("\"\"\"")) return skip_multiline_string('"');
    if (starts_with("'''")) return skip_multiline_string('\'');
    if (c == '"') return read_basic_string(nullptr);
    if (c == '\'') return read_literal_string(nullptr);
    if (c == '[') {
      ++p_;
      for (;;) {
        skip_ws_newlines_comments();
        if (peek() == ']') {
          ++p_;
          return true;
        }
        if (!skip_value()) return false;
        skip_ws_newlines_comments();
        // After a comma the loop looks for the bracket again, which lets `[1, 2,]` pass; two
        // values without a comma between them fail.
        if (peek() == ',') {
          ++p_;
        } else if (peek() != ']') {
          return false;
        }
      }
    }
    if (c == '{') {
      ++p_;
      for (;;) {
        skip_ws_newlines_comments();
        if (peek() == '}') {
          ++p_;
          return true;
        }
        // Read only to get past it; the keys of an inline table do not reach the layout.
        std::vector<std::string> key;
        if (!read_key(key)) return false;
        if (peek() != '=') return false;
        ++p_;
        skip_ws();
        if (!skip_value()) return false;
        skip_ws_newlines_comments();
        if (peek() == ',') {
          ++p_;
        } else if (peek() != '}') {
          return false;
        }
      }
    }
    return skip_scalar();
  }

  // Numbers, booleans and date-times. A date and a time may be separated by
  // one space instead of `T`.
  bool skip_scalar() {
    std::size_t start = p_;
    auto stop = [&](char ch) {
      return ch == ' ' || ch == '\t' || ch == ',' || ch == ']' || ch == '}' || ch == '#' ||
             ch == '\n' || ch == '\r';
    };
    while (!at_end() && !stop(t_[p_])) ++p_;
    // A space normally ends a scalar. In `1979-05-27 07:32:00` the first run is 10 bytes with
    // dashes at 4 and 7, and two digits and a colon follow the space, so the time is taken too.
    // The length test comes first and keeps both indexes in range.
    if (p_ - start == 10 && t_[start + 4] == '-' && t_[start + 7] == '-' && peek() == ' ' &&
        is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
      ++p_;
      while (!at_end() && !stop(t_[p_])) ++p_;
    }
    // An empty run means no value, as in `a =` with nothing after it.
    return p_ > start;
  }
};

}  // namespace

Result<TomlLayout> scan_toml_layout(std::string_view text) { return Scanner(text).scan(); }

}  // namespace kelvo::config
