/*
 * Merges a record's table with its described members into one field list in declaration order,
 * which is then searched by wire key.
 */
#include "json/record.h"

#include "json/writer.h"

namespace kelvo::json {

// A wrong or out-of-range `hint` only costs the scan below.
int RecordMeta::find(std::string_view key, int hint) const {
  const int n = static_cast<int>(fields.size());
  // Members mostly arrive in declaration order: try the next field first.
  if (hint >= 0 && hint < n && fields[static_cast<std::size_t>(hint)].key == key) return hint;
  for (int i = 0; i < n; ++i) {
    if (fields[static_cast<std::size_t>(i)].key == key) return i;
  }
  return -1;
}

namespace detail {

// `optional` runs parallel to `members`. The result keeps views, so the texts behind names, keys
// and descriptions must outlive it.
RecordMeta build_meta(RecordSpec spec, std::vector<std::string_view> members,
                      std::vector<bool> optional) {
  RecordMeta meta;
  meta.name = spec.name;
  meta.description = spec.description;
  meta.expected = "struct " + std::string(spec.name);
  std::vector<bool> used(spec.fields.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    FieldMeta f;
    std::optional<bool> required;
    f.member = members[i];
    f.key = members[i];
    f.optional = optional[i];
    for (std::size_t j = 0; j < spec.fields.size(); ++j) {
      const FieldSpec& s = spec.fields[j];
      // The loop runs on after a match, so a later entry for the same member overrides the earlier
      // one, though an empty key leaves the earlier key.
      if (s.member != members[i]) continue;
      used[j] = true;
      if (!s.key.empty()) f.key = s.key;
      f.description = s.description;
      f.defaulted = s.defaulted || s.show_default;
      f.show_default = s.show_default;
      f.format = s.format;
      f.minimum = s.minimum;
      f.values = s.values;
      required = s.required;
    }
    // An explicit setting wins: an optional field marked `true` becomes required.
    f.required = required.value_or(!f.optional && !f.defaulted);
    // Quoted only now, once the table's key is settled.
    append_string(f.quoted_key, f.key);
    meta.fields.push_back(std::move(f));
  }
  for (std::size_t j = 0; j < spec.fields.size(); ++j) {
    if (!used[j]) meta.unmatched.push_back(spec.fields[j].member);
  }
  return meta;
}

}  // namespace detail
}  // namespace kelvo::json
