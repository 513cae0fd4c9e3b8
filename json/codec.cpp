#include "json/codec.h"

namespace kelvo::json::detail {

void annotate_field(boost::json::object& s, const FieldMeta& f) {
  if (f.format) {
    if (f.format->empty()) {
      s.erase("format");
    } else {
      s["format"] = *f.format;
    }
  }
  if (f.minimum) s["minimum"] = *f.minimum;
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
