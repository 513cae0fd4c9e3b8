// The strict pull reader behind every JSON request body and stored record.
//
// `Reader` walks JSON text token by token; the codecs (json/codec.h) fill
// records straight from it, so no tree is built except for fields that hold
// any JSON value. Unlike a tree parser it refuses a repeated key, reports
// where a value was wrong, and tells malformed text apart from well-formed
// text that does not fit:
//
//   ReadError::syntax == true   the text is not JSON, is cut short, or has
//                               more than blanks after the value (HTTP 400)
//   ReadError::syntax == false  well-formed JSON that does not fit the
//                               record: wrong type, missing, duplicate or
//                               unknown value, wrong length (HTTP 422)
//
// Positions are 1-based lines; the column counts the bytes of the line read
// so far, so it points at the last byte taken (0 before anything was taken,
// as for an empty text). The path names the failing value from the top:
// keys joined by "." and list positions as "[n]", e.g. "comments[2].line";
// failures of a record as a whole (missing or duplicate field) carry the
// record's own path, which is empty at the top.
//
// Nesting deeper than `kMaxDepth` arrays and objects (or the depth given in
// `ReadOptions`) is refused with "recursion limit exceeded", so no input can
// exhaust the stack.
//
// Text another program wrote (an agent's output) is read with
// `kForeignText`: deeper, and with strings repaired rather than refused
// (see `ReadOptions::repair_strings`), since losing a whole message over
// one bad character is worse than showing U+FFFD in its place.
//
// Every operation returns false once it failed; the first failure is kept
// in `error()` and the reader must not be used further.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace kelvo::json {

struct ReadOptions {
  int max_depth = 128;
  // Inside strings: a lone surrogate escape ("\ud83d", which a program
  // writes when it cuts a string inside an emoji) and each maximal
  // ill-formed UTF-8 sequence read as U+FFFD; a raw control byte is read as
  // the character it is (it is valid text, only not valid JSON). Outside
  // strings nothing changes.
  bool repair_strings = false;
};

// What other programs write: nested as deep as an agent's tool input may
// go, and read with repaired strings.
inline constexpr ReadOptions kForeignText{1024, true};

struct ReadError {
  std::string message;  // e.g. "missing field `title`"
  std::string path;     // e.g. "comments[2].line"; empty for the top
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool syntax = false;

  // "{path}: {message} at line {line} column {column}", without "{path}: "
  // when the path is empty.
  std::string reason() const;
};

class Reader {
 public:
  static constexpr int kMaxDepth = ReadOptions{}.max_depth;

  explicit Reader(std::string_view text, ReadOptions options = {});

  // The next byte after blanks, or '\0' at the end of the text.
  char peek();

  // --- Containers. `first` starts true for each container and is kept by
  // the caller.
  enum class Next { Item, End, Error };

  // Takes the `{` under the cursor (peek() must have returned it).
  bool enter_object();
  // Item: `key` holds the next member's key (valid until the next call of
  // next_key anywhere) and the value follows. End: the `}` was taken.
  Next next_key(std::string_view& key, bool& first);
  // Takes the `[` under the cursor (peek() must have returned it).
  bool enter_array();
  // Item: an element follows. End: the `]` was taken.
  Next next_element(bool& first);

  // --- Values. Each refuses a value of another JSON type with
  // "invalid type: {found}, expected {expected}".
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  // Integers with range checks: "invalid value: integer `-1`, expected u32".
  bool read_int(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_uint(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_double(double& out);
  // Takes `null` when it is the next value and sets `was_null`.
  bool take_null(bool& was_null);
  // Any JSON value as a tree; later members of a repeated key win.
  bool read_value(boost::json::value& out);
  // Scans one value for well-formedness and drops it.
  bool skip_value();
  // The same at any depth: it keeps a list of the open containers instead
  // of recursing, so the depth limit does not apply.
  bool skip_value_any_depth();

  // --- Failures. Each records the failure and returns false.
  // Describes the next value (taking it) as the unexpected one.
  bool invalid_type(std::string_view expected);
  // A data failure at the current position.
  bool fail_data(std::string message);
  // A data failure just after the last key that next_key returned.
  bool fail_data_at_key(std::string message);
  // Prefixes the failure's path while the failure travels outwards.
  void prefix_key(std::string_view key);
  void prefix_index(std::size_t index);

  // Succeeds when only blanks are left ("trailing characters" otherwise).
  bool finish();

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  // Byte offset of the cursor in the text.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

  // A place in the text to come back to, for readers that must see a later
  // member before they can read an earlier one (a tag after the fields).
  class Mark {
    friend class Reader;
    const char* cur = nullptr;
    const char* line_start = nullptr;
    std::uint64_t line = 1;
    int depth = 0;
  };
  Mark mark() const;
  void rewind(const Mark& m);

 private:
  struct Number;

  void skip_blanks();
  bool fail(std::string message, bool syntax, const char* at);
  bool fail_syntax_here(std::string message);  // at the byte under the cursor
  bool fail_eof(std::string message);
  bool parse_literal(std::string_view word);
  bool parse_string_into(std::string& out);
  bool parse_key(std::string_view& key);
  bool skip_string();
  // A value that is not an array or object.
  bool skip_scalar(char c);
  // With `repair_strings`: the low surrogate escape right after the high
  // one under the cursor, when there is one.
  bool low_surrogate_follows(std::uint32_t& lo) const;
  bool parse_number(Number& n);
  // A number where `expected` is wanted ("invalid type" for anything else).
  bool read_number(Number& n, std::string_view expected);
  // The same, refusing a number with a fraction or exponent.
  bool read_integer(Number& n, std::string_view expected);
  // "invalid value: {n}, expected {expected}".
  bool out_of_range(const Number& n, std::string_view expected);
  bool describe_next(std::string& found);
  bool read_value_at(boost::json::value& out);
  bool enter(char open);
  // The step shared by objects and arrays: the closing byte `close` ends the
  // container; otherwise a `,` must separate this item from the one before.
  Next next_item(char close, bool& first, const char* eof_message, const char* expected_separator);

  const char* begin_;
  const char* cur_;
  const char* end_;
  const char* line_start_;
  const char* key_end_ = nullptr;
  std::uint64_t line_ = 1;
  int depth_ = 0;
  ReadOptions options_;
  bool failed_ = false;
  std::string scratch_;  // keys that hold escapes
  ReadError error_;
};

}  // namespace kelvo::json
