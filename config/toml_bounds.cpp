#include "config/toml_bounds.h"

#include <vector>

#include "config/toml_scan.h"

namespace kelvo::config {
namespace {

constexpr std::string_view kTooManyParts = "dotted key has more than 32 parts";
constexpr std::string_view kTooDeep = "value nested more than 128 levels deep";
static_assert(kMaxTomlKeyParts == 32 && kMaxTomlDepth == 128, "the messages name the limits");
// A header at the part limit plus a key at the part limit stays within the
// depth limit: only nested values can go over it.
static_assert(2 * kMaxTomlKeyParts + kMaxTomlKeyParts <= kMaxTomlDepth);

bool is_bare_key_byte(char c) {
  // Bytes of non-ASCII characters too: accepting more than TOML costs
  // nothing here, stopping early could let a deep text through.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

class BoundsScanner : TomlCursor {
 public:
  explicit BoundsScanner(std::string_view text) : TomlCursor(text) {}

  std::optional<TomlBoundsError> scan() {
    skip_byte_order_mark();
    std::size_t table_depth = 0;
    for (;;) {
      skip_ws_newlines_comments();
      if (at_end()) return std::nullopt;
      if (peek() == '[') {
        bool array = peek(1) == '[';
        p_ += array ? 2 : 1;
        std::size_t depth = 0;
        if (!read_key(0, 2, depth)) return error_;
        if (peek() != ']') return std::nullopt;
        ++p_;
        if (array) {
          if (peek() != ']') return std::nullopt;
          ++p_;
        }
        table_depth = depth;
      } else {
        std::size_t depth = 0;
        if (!read_key(table_depth, 1, depth)) return error_;
        if (peek() != '=') return std::nullopt;
        ++p_;
        if (!read_value(depth)) return error_;
      }
      skip_ws();
      if (peek() == '#') skip_comment();
      if (at_end()) return std::nullopt;
      if (!at_newline()) return std::nullopt;
      skip_newline();
    }
  }

 private:
  struct Frame {
    bool array;         // an array, else an inline table
    std::size_t depth;  // depth of the key that holds it
  };

  bool fail(std::size_t at, std::string_view message) {
    error_ = TomlBoundsError{at, std::string(message)};
    return false;
  }

  // A dotted key whose parts stand `step` levels each below `base`; `depth`
  // becomes the depth of its last part. Leaves the position after the white
  // space that follows it. False when over a limit (error_ set) or lost.
  bool read_key(std::size_t base, std::size_t step, std::size_t& depth) {
    std::size_t parts = 0;
    for (;;) {
      skip_ws();
      const std::size_t start = p_;
      if (++parts > kMaxTomlKeyParts) return fail(start, kTooManyParts);
      if (base + parts * step > kMaxTomlDepth) return fail(start, kTooDeep);
      if (peek() == '"' || peek() == '\'') {
        if (!skip_one_line_string(peek())) return false;
      } else {
        while (!at_end() && is_bare_key_byte(t_[p_])) ++p_;
        if (p_ == start) return false;
      }
      skip_ws();
      if (peek() != '.') break;
      ++p_;
    }
    depth = base + parts * step;
    return true;
  }

  // A basic (escapes) or literal string on one line, from its opening quote.
  bool skip_one_line_string(char quote) {
    ++p_;
    while (!at_end()) {
      char c = t_[p_];
      if (c == '\n') return false;
      if (quote == '"' && c == '\\') {
        skip_escape();
        continue;
      }
      ++p_;
      if (c == quote) return true;
    }
    return false;
  }

  // Numbers, booleans and date-times (a date and a time may stand apart by a
  // space): everything up to what may end a value.
  bool skip_scalar() {
    const std::size_t start = p_;
    while (!at_end()) {
      char c = t_[p_];
      if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r') break;
      ++p_;
    }
    return p_ > start;
  }

  // The value of a key at `depth`, with everything nested in it, without
  // recursion. False when over a limit (error_ set) or lost.
  bool read_value(std::size_t depth) {
    std::vector<Frame> open;  // at most kMaxTomlDepth entries
    for (;;) {
      // A value is expected here, at `depth`.
      skip_ws();
      const char c = peek();
      if (c == '[') {
        if (depth + 1 > kMaxTomlDepth) return fail(p_, kTooDeep);
        ++p_;
        open.push_back({true, depth});
        skip_ws_newlines_comments();
        if (peek() != ']') {
          depth += 1;
          continue;
        }
        ++p_;
        open.pop_back();
      } else if (c == '{') {
        ++p_;
        open.push_back({false, depth});
        skip_ws_newlines_comments();
        if (peek() != '}') {
          if (!read_key(depth, 1, depth)) return false;
          if (peek() != '=') return false;
          ++p_;
          continue;
        }
        ++p_;
        open.pop_back();
      } else if (starts_with("\"\"\"") || starts_with("'''")) {
        if (!skip_multiline_string(c)) return false;
      } else if (c == '"' || c == '\'') {
        if (!skip_one_line_string(c)) return false;
      } else if (!skip_scalar()) {
        return false;
      }

      // A value ended: close what it ends, up to the next expected value.
      for (;;) {
        if (open.empty()) return true;
        const Frame f = open.back();
        skip_ws_newlines_comments();
        const char close = f.array ? ']' : '}';
        if (peek() == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++p_;
        skip_ws_newlines_comments();
        if (peek() == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (f.array) {
          depth = f.depth + 1;
        } else {
          if (!read_key(f.depth, 1, depth)) return false;
          if (peek() != '=') return false;
          ++p_;
        }
        break;
      }
    }
  }

  std::optional<TomlBoundsError> error_;
};

}  // namespace

std::optional<TomlBoundsError> check_toml_bounds(std::string_view text) {
  return BoundsScanner(text).scan();
}

}  // namespace kelvo::config
