// The JSON writer every record, response, event and stored text goes through.
//
// `Writer` appends JSON text to a std::string, token by token, and places the
// commas itself:
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("id");    w.string(id);
//   w.key("ports"); w.begin_array(); w.integer(4000); w.end_array();
//   w.end_object();                              // {"id":"…","ports":[4000]}
//
// Text rules (the same bytes in a response, an event and stored text):
// - Strings escape exactly `"`, `\`, \b \t \n \f \r, and every other byte
//   below 0x20 as \u00xx (lower-case hex). Everything else, `/`, 0x7F and
//   non-ASCII characters included, is copied unchanged. Invalid UTF-8 is
//   replaced by U+FFFD per maximal ill-formed subsequence, so a broken byte
//   can never make the output invalid JSON.
// - Integers are written in their own width; doubles in the shortest form
//   that reads back as the same value; NaN and infinities as `null`.
// - A `boost::json::value` is written with the members of every object in
//   ascending byte order of their keys, at every depth.
//
// `Style::Indented` puts every member and element on its own line, two
// spaces per level, with ": " after keys; empty containers stay `{}`/`[]`.
// It serves the settings file and printed schema documents; everything else
// is compact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace kelvo::json {

enum class Style { Compact, Indented };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The key of the next member of the open object.
  void key(std::string_view name);
  // The same, for a key already written as a JSON string (with its quotes).
  void quoted_key(std::string_view quoted);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);  // non-finite values as null
  void string(std::string_view utf8);
  void value(const boost::json::value& v);  // object keys sorted at every depth

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  Style style_;
  bool need_comma_ = false;  // a value precedes in the open container
  bool after_key_ = false;   // the next value belongs to a key just written
  int depth_ = 0;
};

// Appends `utf8` as a quoted, escaped JSON string (rules above).
void append_string(std::string& out, std::string_view utf8);
// Appends the shortest round-trip form of `v`, or `null` when not finite.
void append_double(std::string& out, double v);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);

}  // namespace kelvo::json
