#include "json/members.h"

#include <boost/json/value.hpp>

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

}  // namespace kelvo::json
