// An ordered list of header fields with case-insensitive names.
//
// Fields keep the order in which they were added, duplicates included: the
// guards only ever look at the first field of a name, and responses are
// written in the order their producer chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace kelvo::server {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name by one field at the place of the first.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  // The value of the first field with this name.
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};


// True when every byte is a visible ASCII character (0x20 to 0x7E) or a tab.
// Header values failing this are treated as absent by the guards.
bool is_visible_ascii(std::string_view value);

}  // namespace kelvo::server
