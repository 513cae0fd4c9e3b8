/*
 * Pulls JSON values one at a time out of a byte range, building a document only in `read_value`.
 * Typed reads peek past blanks, check the first byte and hand over to a parse function that moves
 * `cur_`. Containers are entered once and then stepped with `next_key` or `next_element` until the
 * end is reported, with a value read or skipped after each item. A failure comes back as false or
 * `Next::Error` and is recorded in `error_`, and callers have to stop there. Enclosing value reads
 * add their key or index to its path on the way out.
 */
#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/json/value.hpp>

#include "base/utf8.h"
#include "json/writer.h"

namespace kelvo::json {
namespace {

// 0: plain ASCII inside a string; 1: quote; 2: backslash; 3: control byte;
// 4: first byte of a non-ASCII sequence.
constexpr auto kStringClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 3;
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 2;
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 4;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double in a message: the shortest form, marked as a floating-point
// number even when it has no fraction ("1e+21", "3.0").
std::string float_text(double d) {
  std::string s;
  append_double(s, d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// `kind` tells which one of the value fields holds the number. `Neg` is strictly below zero,
// because "-0" is stored as `Pos` with 0.
struct Reader::Number {
  enum Kind { Pos, Neg, Float } kind = Pos;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  std::string describe() const {
    switch (kind) {
      case Pos: return "integer `" + std::to_string(u) + "`";
      case Neg: return "integer `" + std::to_string(i) + "`";
      case Float: break;
    }
    return "floating point `" + float_text(d) + "`";
  }
};

std::string ReadError::reason() const {
  std::string s;
  if (!path.empty()) {
    s += path;
    s += ": ";
  }
  s += message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

// Only pointers into `text` are kept, so its bytes have to outlive the reader and the key views it
// hands out.
Reader::Reader(std::string_view text, ReadOptions options)
    : begin_(text.data()),
      cur_(text.data()),
      end_(text.data() + text.size()),
      line_start_(text.data()),
      options_(options) {}

// Newlines are counted here alone, so one kept inside a repaired string does not start a new line
// for error positions.
void Reader::skip_blanks() {
  while (cur_ < end_) {
    char c = *cur_;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++cur_;
    } else if (c == '\n') {
      ++cur_;
      ++line_;
      line_start_ = cur_;
    } else {
      break;
    }
  }
}

// The '\0' for the end of input looks the same as a NUL byte in the text, so callers compare
// `cur_` with `end_` before they report an end of input.
char Reader::peek() {
  skip_blanks();
  return cur_ < end_ ? *cur_ : '\0';
}

// Keeps the first failure and ignores later ones, so the error nearest the cause survives while
// callers unwind. It returns false for use in a return statement.
bool Reader::fail(std::string message, bool syntax, const char* at) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  error_.syntax = syntax;
  error_.line = line_;
  // A key may end on an earlier line than the current one, which gives column 0 instead of a
  // negative distance.
  error_.column = at >= line_start_ ? static_cast<std::uint64_t>(at - line_start_) : 0;
  return false;
}

// One past the offending byte makes the column count from 1: in "[1 2]" the 2 is at offset 3 and
// is reported as column 4.
bool Reader::fail_syntax_here(std::string message) {
  return fail(std::move(message), true, cur_ < end_ ? cur_ + 1 : cur_);
}

bool Reader::fail_eof(std::string message) { return fail(std::move(message), true, cur_); }

bool Reader::fail_data(std::string message) { return fail(std::move(message), false, cur_); }

// `key_end_` belongs to the key read last, nested ones included, so this fits a complaint made
// before another key is read.
bool Reader::fail_data_at_key(std::string message) {
  return fail(std::move(message), false, key_end_ ? key_end_ : cur_);
}

// The path grows from the inside out while a failed read returns: "title", then "[2].title" from
// `prefix_index`, then "cards[2].title". A dot goes before a key, not before an index.
void Reader::prefix_key(std::string_view key) {
  std::string& p = error_.path;
  if (p.empty() || p.front() == '[') {
    p.insert(0, key);
  } else {
    p.insert(0, ".");
    p.insert(0, key);
  }
}

void Reader::prefix_index(std::size_t index) {
  std::string& p = error_.path;
  std::string seg = "[" + std::to_string(index) + "]";
  if (!p.empty() && p.front() != '[') seg += '.';
  p.insert(0, seg);
}

Reader::Mark Reader::mark() const {
  Mark m;
  m.cur = cur_;
  m.line_start = line_start_;
  m.line = line_;
  m.depth = depth_;
  return m;
}

// `failed_`, `error_` and `key_end_` are not restored, so a rewind undoes a look ahead that went
// well, not a failed read.
void Reader::rewind(const Mark& m) {
  cur_ = m.cur;
  line_start_ = m.line_start;
  line_ = m.line;
  depth_ = m.depth;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_blanks();
  if (cur_ != end_) return fail_syntax_here("trailing characters");
  return true;
}

// The bracket is stepped over unchecked, so the caller must have peeked at it. The depth is given
// back when `next_item` meets the closing bracket; with a limit of 2, the third bracket of "[[["
// fails.
bool Reader::enter(char) {
  ++cur_;
  if (++depth_ > options_.max_depth) return fail("recursion limit exceeded", true, cur_);
  return true;
}

bool Reader::enter_object() { return enter('{'); }
bool Reader::enter_array() { return enter('['); }

// The caller keeps one `first` per container and sets it to true on entry. While it is true no
// comma is accepted: for "[,1]" an item is reported and the read of its value then refuses the
// comma.
Reader::Next Reader::next_item(char close, bool& first, const char* eof_message,
                               const char* expected_separator) {
  skip_blanks();
  if (cur_ == end_) {
    fail_eof(eof_message);
    return Next::Error;
  }
  if (*cur_ == close) {
    ++cur_;
    --depth_;
    return Next::End;
  }
  if (!first) {
    if (*cur_ != ',') {
      fail_syntax_here(expected_separator);
      return Next::Error;
    }
    ++cur_;
    skip_blanks();
    if (cur_ == end_) {
      fail_eof("EOF while parsing a value");
      return Next::Error;
    }
    if (*cur_ == close) {
      fail_syntax_here("trailing comma");
      return Next::Error;
    }
  }
  first = false;
  return Next::Item;
}

// On an item the cursor is left just after the colon, and the caller has to read or skip the value
// before the next call. `key` may view `scratch_`, which a later key can overwrite, so copy it to
// keep it longer.
Reader::Next Reader::next_key(std::string_view& key, bool& first) {
  const Next next = next_item('}', first, "EOF while parsing an object", "expected `,` or `}`");
  if (next != Next::Item) return next;
  if (*cur_ != '"') {
    fail_syntax_here("key must be a string");
    return Next::Error;
  }
  if (!parse_key(key)) return Next::Error;
  key_end_ = cur_;
  skip_blanks();
  if (cur_ == end_) {
    fail_eof("EOF while parsing an object");
    return Next::Error;
  }
  if (*cur_ != ':') {
    fail_syntax_here("expected `:`");
    return Next::Error;
  }
  ++cur_;
  return Next::Item;
}

Reader::Next Reader::next_element(bool& first) {
  return next_item(']', first, "EOF while parsing a list", "expected `,` or `]`");
}

// What follows the word is not checked here: "nullx" passes and is refused by the next `next_item`
// or `finish`.
bool Reader::parse_literal(std::string_view word) {
  for (char w : word) {
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (*cur_ != w) return fail_syntax_here("expected ident");
    ++cur_;
  }
  return true;
}

bool Reader::parse_string_into(std::string& out) {
  ++cur_;  // the opening quote
  // `run` marks the first byte not yet copied, so plain stretches, valid non-ASCII ones included,
  // go out in a single append. `out` is not cleared here; callers pass it empty.
  const char* run = cur_;
  for (;;) {
    while (cur_ < end_ && kStringClass.v[static_cast<unsigned char>(*cur_)] == 0) ++cur_;
    if (cur_ == end_) return fail_eof("EOF while parsing a string");
    switch (kStringClass.v[static_cast<unsigned char>(*cur_)]) {
      case 1:
        out.append(run, cur_);
        ++cur_;
        return true;
      case 3:
        if (!options_.repair_strings) {
          return fail_syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++cur_;
        continue;
      case 4: {
        auto* p = reinterpret_cast<const unsigned char*>(cur_);
        auto* end = reinterpret_cast<const unsigned char*>(end_);
        std::size_t n = utf8::valid_prefix(p, end);
        if (n == 0) {
          if (!options_.repair_strings) return fail_syntax_here("invalid unicode code point");
          out.append(run, cur_);
          out.append(utf8::kReplacement);
          cur_ += utf8::ill_formed_length(p, end);
          run = cur_;
          continue;
        }
        cur_ += n;
        continue;
      }
      default:
        break;
    }
    // A backslash escape.
    out.append(run, cur_);
    ++cur_;
    if (cur_ == end_) return fail_eof("EOF while parsing a string");
    char e = *cur_;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Starts on the `u` and ends on the last digit, so that the step after the switch moves
        // past every kind of escape alike.
        auto hex4 = [this](std::uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            ++cur_;
            if (cur_ == end_) return fail_eof("EOF while parsing a string");
            int h = hex_value(*cur_);
            if (h < 0) return fail_syntax_here("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && options_.repair_strings) {
          std::uint32_t lo;
          if (low_surrogate_follows(lo)) {
            cur_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - cur_ < 3 || cur_[1] != '\\' || cur_[2] != 'u') {
            if (end_ - cur_ < 3) {
              cur_ = end_;
              return fail_eof("EOF while parsing a string");
            }
            return fail_syntax_here("lone leading surrogate in hex escape");
          }
          cur_ += 2;
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_syntax_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!options_.repair_strings) return fail_syntax_here("invalid unicode code point");
          cp = 0xFFFD;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail_syntax_here("invalid escape");
    }
    ++cur_;
    run = cur_;
  }
}

bool Reader::parse_key(std::string_view& key) {
  // Most keys hold neither escapes nor anything that needs a copy.
  const char* start = cur_ + 1;
  const char* p = start;
  while (p < end_ && kStringClass.v[static_cast<unsigned char>(*p)] == 0) ++p;
  if (p < end_ && *p == '"') {
    key = std::string_view(start, static_cast<std::size_t>(p - start));
    cur_ = p + 1;
    return true;
  }
  // `cur_` has not moved, so the key is read again from its opening quote, this time into the
  // reader's own buffer.
  scratch_.clear();
  if (!parse_string_into(scratch_)) return false;
  key = scratch_;
  return true;
}

// Looks ahead without moving the cursor, so when it says no the caller replaces only the high half
// and whatever follows is read as usual. `lo` has meaning only on true.
bool Reader::low_surrogate_follows(std::uint32_t& lo) const {
  // `cur_` is on the last hex digit of the high surrogate's escape.
  if (end_ - cur_ < 7 || cur_[1] != '\\' || cur_[2] != 'u') return false;
  lo = 0;
  for (int k = 3; k < 7; ++k) {
    const int h = hex_value(cur_[k]);
    if (h < 0) return false;
    lo = lo * 16 + static_cast<std::uint32_t>(h);
  }
  return lo >= 0xDC00 && lo <= 0xDFFF;
}

bool Reader::skip_string() {
  std::string dropped;
  return parse_string_into(dropped);
}

// Checks the JSON grammar by hand while scanning, then converts what was scanned. Integers that
// fit 64 bits stay exact; a fraction, an exponent or a larger size makes a `Float`. The cursor
// must be on `-` or a digit.
bool Reader::parse_number(Number& n) {
  const char* start = cur_;
  bool neg = false;
  if (*cur_ == '-') {
    neg = true;
    ++cur_;
  }
  if (cur_ == end_) return fail_eof("EOF while parsing a value");
  const char* int_begin = cur_;
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ < end_ && is_digit(*cur_)) return fail_syntax_here("invalid number");
  } else if (is_digit(*cur_)) {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail_syntax_here("invalid number");
  }
  const char* int_end = cur_;
  bool is_float = false;
  const char* frac_begin = nullptr;
  const char* frac_end = nullptr;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_syntax_here("invalid number");
    frac_begin = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    frac_end = cur_;
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    bool exp_neg = false;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) {
      exp_neg = *cur_ == '-';
      ++cur_;
    }
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_syntax_here("invalid number");
    while (cur_ < end_ && is_digit(*cur_)) {
      // Digits beyond this bound are consumed but not added, so the value stays below 10^10 and
      // cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*cur_ - '0');
      ++cur_;
    }
    if (exp_neg) exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    std::uint64_t u = 0;
    bool overflow = false;
    for (const char* p = int_begin; p < int_end; ++p) {
      unsigned d = static_cast<unsigned>(*p - '0');
      // Tests u * 10 + d before computing it. With u at 1844674407370955161 a digit 5 still fits,
      // exactly the maximum, and a 6 does not.
      if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      u = u * 10 + d;
    }
    if (!overflow) {
      if (!neg) {
        n.kind = Number::Pos;
        n.u = u;
        return true;
      }
      // The negative range reaches one further than the positive, down to -2^63. Negating in
      // unsigned arithmetic gives that value too, where negating an int64_t could not.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        if (u == 0) {  // "-0" is the integer 0
          n.kind = Number::Pos;
          n.u = 0;
        } else {
          n.kind = Number::Neg;
          n.i = static_cast<std::int64_t>(0 - u);
        }
        return true;
      }
    }
    // Integers beyond 64 bits are read as floating-point numbers.
  }
  n.kind = Number::Float;
  auto r = std::from_chars(start, cur_, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range is either too large (refused) or too small (zero).
    std::int64_t magnitude = exponent;
    // `from_chars` leaves `n.d` unchanged when out of range, so the side is worked out from the
    // rough power of ten: "1e400" gives 400 + 1 and is refused, "1e-400" gives -400 + 1 and
    // becomes zero. Zeros after "0." count downwards.
    bool int_is_zero = int_end - int_begin == 1 && *int_begin == '0';
    if (!int_is_zero) {
      magnitude += int_end - int_begin;
    } else if (frac_begin) {
      const char* p = frac_begin;
      while (p < frac_end && *p == '0') ++p;
      magnitude -= p - frac_begin;
    }
    if (magnitude > 0) return fail("number out of range", true, cur_);
    n.d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != cur_) {
    return fail("invalid number", true, cur_);
  }
  return true;
}

// Scalars are parsed in full, so a syntax error inside one is reported before any type mismatch.
// For a container only the bracket is passed and `depth_` stays as it was, which is enough because
// `invalid_type` fails right after.
bool Reader::describe_next(std::string& found) {
  char c = peek();
  switch (c) {
    case 'n':
      if (!parse_literal("null")) return false;
      found = "null";
      return true;
    case 't':
      if (!parse_literal("true")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      std::string s;
      if (!parse_string_into(s)) return false;
      found = "string ";
      append_string(found, s);
      return true;
    }
    case '[':
      ++cur_;
      found = "sequence";
      return true;
    case '{':
      ++cur_;
      found = "map";
      return true;
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!parse_number(n)) return false;
    found = n.describe();
    return true;
  }
  if (cur_ == end_) return fail_eof("EOF while parsing a value");
  return fail_syntax_here("expected value");
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_next(found)) return false;
  return fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  out.clear();
  return parse_string_into(out);
}

bool Reader::read_bool(bool& out) {
  char c = peek();
  if (c == 't') {
    out = true;
    return parse_literal("true");
  }
  if (c == 'f') {
    out = false;
    return parse_literal("false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_number(Number& n, std::string_view expected) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  return parse_number(n);
}

// Goes by how the number is written: "3.0" and "1e2" are refused although whole, and so are
// integers beyond 64 bits.
bool Reader::read_integer(Number& n, std::string_view expected) {
  if (!read_number(n, expected)) return false;
  if (n.kind == Number::Float) {
    return fail_data("invalid type: " + n.describe() + ", expected " + std::string(expected));
  }
  return true;
}

bool Reader::out_of_range(const Number& n, std::string_view expected) {
  return fail_data("invalid value: " + n.describe() + ", expected " + std::string(expected));
}

// A non-negative number is held only against `max` and a negative one only against `min`, so the
// range has to include zero. With -128 and 127, 200 is refused and -5 passes.
bool Reader::read_int(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  if (!read_integer(n, expected)) return false;
  if (n.kind == Number::Pos) {
    if (n.u > static_cast<std::uint64_t>(max)) return out_of_range(n, expected);
    out = static_cast<std::int64_t>(n.u);
  } else {
    if (n.i < min) return out_of_range(n, expected);
    out = n.i;
  }
  return true;
}

bool Reader::read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_integer(n, expected)) return false;
  // "-0" passes as 0, since `parse_number` files it under `Pos`.
  if (n.kind == Number::Neg || n.u > max) return out_of_range(n, expected);
  out = n.u;
  return true;
}

bool Reader::read_double(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::Pos: out = static_cast<double>(n.u); break;
    case Number::Neg: out = static_cast<double>(n.i); break;
    case Number::Float: out = n.d; break;
  }
  return true;
}

// True with `was_null` false means that a value is still waiting at the cursor; only a null is
// consumed.
bool Reader::take_null(bool& was_null) {
  was_null = peek() == 'n';
  return was_null ? parse_literal("null") : true;
}

// Recurses once per level, and `enter_object` and `enter_array` stop it at the depth limit. The
// skipped text is still checked for syntax.
bool Reader::skip_value() {
  char c = peek();
  switch (c) {
    case '{': {
      if (!enter_object()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        Next n = next_key(key, first);
        if (n == Next::Error) return false;
        if (n == Next::End) return true;
        if (!skip_value()) return false;
      }
    }
    case '[': {
      if (!enter_array()) return false;
      bool first = true;
      for (;;) {
        Next n = next_element(first);
        if (n == Next::Error) return false;
        if (n == Next::End) return true;
        if (!skip_value()) return false;
      }
    }
    default:
      return skip_scalar(c);
  }
}

bool Reader::skip_scalar(char c) {
  switch (c) {
    case '"': return skip_string();
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    return parse_number(n);
  }
  if (cur_ == end_) return fail_eof("EOF while parsing a value");
  return fail_syntax_here("expected value");
}

// Keeps the open containers in a vector in place of the call stack, so nesting costs heap memory
// and `max_depth` is not applied. In {"a":[1]} two entries are pushed; after the 1, the inner loop
// meets both ends, pops both and returns.
bool Reader::skip_value_any_depth() {
  struct Open {
    bool object;
    bool first;
  };
  std::vector<Open> open;
  for (;;) {
    const char c = peek();
    if (c == '{' || c == '[') {
      ++cur_;
      ++depth_;  // given back by the container's end in next_item
      open.push_back({c == '{', true});
    } else {
      if (!skip_scalar(c)) return false;
      if (open.empty()) return true;
    }
    // On to the next value, past the ends of the containers it closes.
    for (;;) {
      Open& inner = open.back();
      std::string_view key;
      const Next n = inner.object ? next_key(key, inner.first) : next_element(inner.first);
      if (n == Next::Error) return false;
      if (n == Next::Item) break;
      open.pop_back();
      if (open.empty()) return true;
    }
  }
}

bool Reader::read_value(boost::json::value& out) { return read_value_at(out); }

bool Reader::read_value_at(boost::json::value& out) {
  char c = peek();
  switch (c) {
    case '{': {
      if (!enter_object()) return false;
      auto& obj = out.emplace_object();
      bool first = true;
      std::string_view key;
      for (;;) {
        Next n = next_key(key, first);
        if (n == Next::Error) return false;
        if (n == Next::End) return true;
        // A copy, because reading the value can overwrite the buffer that `key` views.
        std::string name(key);
        boost::json::value v;
        if (!read_value_at(v)) {
          prefix_key(name);
          return false;
        }
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        obj.insert_or_assign(name, std::move(v));
      }
    }
    case '[': {
      if (!enter_array()) return false;
      auto& arr = out.emplace_array();
      bool first = true;
      for (;;) {
        Next n = next_element(first);
        if (n == Next::Error) return false;
        if (n == Next::End) return true;
        boost::json::value v;
        if (!read_value_at(v)) {
          // The failed element was not added, so the size is its index.
          prefix_index(arr.size());
          return false;
        }
        arr.push_back(std::move(v));
      }
    }
    case '"': {
      std::string s;
      if (!parse_string_into(s)) return false;
      out = boost::json::string(s);
      return true;
    }
    case 't':
      out = true;
      return parse_literal("true");
    case 'f':
      out = false;
      return parse_literal("false");
    case 'n':
      out = nullptr;
      return parse_literal("null");
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
      case Number::Pos:
        // Up to 2^63 - 1 a number is stored as int64_t, and only larger ones as uint64_t:
        // 9223372036854775808 is the first of these.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out = static_cast<std::int64_t>(n.u);
        } else {
          out = n.u;
        }
        break;
      case Number::Neg: out = n.i; break;
      case Number::Float: out = n.d; break;
    }
    return true;
  }
  if (cur_ == end_) return fail_eof("EOF while parsing a value");
  return fail_syntax_here("expected value");
}

}  // namespace kelvo::json
