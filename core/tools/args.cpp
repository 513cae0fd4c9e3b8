/*
 * Reads text out of a tool call's arguments. The lookups by key share string_at, where a body that
 * is not an object, a missing key and a value of another type all end as one null pointer.
 */
#include "core/tools/args.h"

#include <boost/json/value.hpp>

#include "base/unicode.h"

namespace kelvo::tools {

namespace {

// The pointer reaches into `args` and owns nothing, so callers copy the text out.
const boost::json::string* string_at(const boost::json::value& args, std::string_view key) {
  const auto* object = args.if_object();
  if (!object) return nullptr;
  const auto* value = object->if_contains(key);
  return value ? value->if_string() : nullptr;
}

}  // namespace

std::string text_arg(const boost::json::value& args, std::string_view key) {
  const auto* s = string_at(args, key);
  return s ? std::string(*s) : std::string();
}

std::string first_text(const boost::json::value& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const auto* s = string_at(args, key)) return std::string(*s);
  }
  return {};
}

bool has_text(const boost::json::value& args, std::string_view key) { return string_at(args, key) != nullptr; }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace kelvo::tools
