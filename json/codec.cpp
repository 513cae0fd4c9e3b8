#include "json/codec.h"

namespace kelvo::json::detail {

namespace {

// Lists `values` as the only ones the text schema `s` admits: on the
// elements of a list, on the values of a map, or on `s` itself, with null
// among them when its type admits null.
void restrict_to(boost::json::object& s, const std::vector<std::string_view>& values) {
  for (const char* inner : {"items", "additionalProperties"}) {
    if (auto* nested = s.if_contains(inner); nested && nested->is_object()) {
      restrict_to(nested->as_object(), values);
      return;
    }
  }
  boost::json::array listed;
  for (auto v : values) listed.emplace_back(v);
  if (const auto* t = s.if_contains("type"); t && t->is_array()) {
    for (const auto& each : t->as_array()) {
      if (each == "null") listed.emplace_back(nullptr);
    }
  }
  s["enum"] = std::move(listed);
}

}  // namespace

boost::json::object text_of(const std::vector<std::string_view>& values) {
  boost::json::array listed;
  for (auto v : values) listed.emplace_back(v);
  return {{"type", "string"}, {"enum", std::move(listed)}};
}

void annotate_field(boost::json::object& s, const FieldMeta& f) {
  if (f.format) {
    if (f.format->empty()) {
      s.erase("format");
    } else {
      s["format"] = *f.format;
    }
  }
  if (f.minimum) s["minimum"] = *f.minimum;
  if (f.values) restrict_to(s, f.values());
  if (f.description.empty()) return;
  // An optional named type is a oneOf of its reference and null: the
  // description goes with the reference.
  if (auto* one_of = s.if_contains("oneOf"); one_of && one_of->is_array() && !one_of->as_array().empty()) {
    one_of->as_array()[0].as_object()["description"] = f.description;
    return;
  }
  s["description"] = f.description;
}

}  // namespace kelvo::json::detail
