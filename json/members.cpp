/*
 * Looks up string members, either in a parsed object or, in `top_level_text`, by walking raw text
 * with a Reader that stops at the wanted key.
 */
#include "json/members.h"

#include <boost/json/value.hpp>

#include "json/reader.h"

namespace kelvo::json {

const boost::json::string* text_member(const boost::json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const boost::json::value* v = obj->if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

std::string text_or(const boost::json::object* obj, std::string_view key, std::string_view fallback) {
  const boost::json::string* s = text_member(obj, key);
  return s != nullptr ? std::string(*s) : std::string(fallback);
}

std::optional<std::string> top_level_text(std::string_view text, std::string_view key) {
  Reader r(text, kForeignText);
  if (r.peek() != '{' || !r.enter_object()) return std::nullopt;
  bool first = true;
  std::string_view name;
  for (;;) {
    if (r.next_key(name, first) != Reader::Next::Item) return std::nullopt;
    // The first member of that name decides, even if a later duplicate is text. `name` may point
    // into the reader's own buffer, so it is compared before anything more is read.
    if (name == key) {
      std::string out;
      if (r.peek() != '"' || !r.read_string(out)) return std::nullopt;
      return out;
    }
    if (!r.skip_value_any_depth()) return std::nullopt;
  }
}

}  // namespace kelvo::json
