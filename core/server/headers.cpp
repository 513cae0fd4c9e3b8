/*
 * Keeps header fields in one vector, searched from the front with letter case ignored, so lookups
 * take time linear in the number of fields.
 */
#include "core/server/headers.h"

#include <algorithm>

namespace kelvo::server {

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return ascii_iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position and its spelling of the name; only the value changes. Later
  // duplicates are then erased, starting after it.
  it->second = std::move(value);
  auto rest = std::remove_if(std::next(it), fields_.end(),
                             [&](const Field& f) { return ascii_iequals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

// The view points into the stored value, so it must not be used after that field is changed or
// removed.
std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii_iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

}  // namespace kelvo::server
