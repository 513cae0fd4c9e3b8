// Reads described records (json/record.h) out of a parsed TOML document.
//
// The keys of every table are visited in ascending byte order. A key that a
// record does not declare is skipped with everything below it and its path
// (keys and 0-based array positions joined by ".") is recorded; the first
// value that does not fit ends the reading with one of these messages:
//
//   invalid type: {found}, expected {expected}
//   invalid value: integer `{n}`, expected {u16|u64}
//   missing field `{key}`
//
// where {found} is "integer `3`", "floating point `1.5`", "boolean `true`",
// "string \"text\"", "sequence" or "map", and {expected} is "a string",
// "a sequence", "a map", an integer type or "struct {Record}". The failure
// points at the value being read (for a missing field: its table).
//
// Only the configuration model's field types are supported: text, unsigned
// integers, optional values, lists, maps keyed by text and nested records.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.h"

namespace kelvo::config {

struct TomlReadFailure {
  std::string message;
  // Where the failing value (or table) starts; absent when the reader gave
  // no position.
  std::optional<toml::source_position> at;
};

class TomlRecordReader {
 public:
  template <json::Record T>
  bool read_document(const toml::table& doc, T& out) {
    return read(doc, out);
  }

  const std::vector<std::string>& skipped() const { return skipped_; }
  const TomlReadFailure& failure() const { return failure_; }

 private:
  template <class T>
  static std::string expected_for() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "a string";
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return "u16";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return "u64";
    } else if constexpr (json::is_vector<T>::value) {
      return "a sequence";
    } else if constexpr (json::is_map<T>::value) {
      return "a map";
    } else {
      return json::record_meta<T>().expected;
    }
  }

  template <class T>
  bool read(const toml::node& node, T& out) {
    if constexpr (json::is_optional<T>::value) {
      // TOML has no null: a present key always holds a value.
      out.emplace();
      return read(node, *out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* s = node.as_string()) {
        out = s->get();
        return true;
      }
      return invalid_type(node, expected_for<T>(), false);
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>) {
      const auto* i = node.as_integer();
      if (!i) return invalid_type(node, expected_for<T>(), false);
      std::int64_t v = i->get();
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return fail(node, "invalid value: integer `" + std::to_string(v) + "`, expected " +
                              expected_for<T>());
      }
      out = static_cast<T>(v);
      return true;
    } else if constexpr (json::is_vector<T>::value) {
      const auto* a = node.as_array();
      if (!a) return invalid_type(node, expected_for<T>(), false);
      out.clear();
      out.reserve(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) {
        path_.push_back(std::to_string(i));
        bool ok = read((*a)[i], out.emplace_back());
        path_.pop_back();
        if (!ok) return false;
      }
      return true;
    } else if constexpr (json::is_map<T>::value) {
      const auto* t = node.as_table();
      if (!t) return invalid_type(node, expected_for<T>(), true);
      out.clear();
      for (auto&& [key, value] : *t) {
        path_.emplace_back(key.str());
        bool ok = read(value, out[std::string(key.str())]);
        path_.pop_back();
        if (!ok) return false;
      }
      return true;
    } else {
      return read_record(node, out);
    }
  }

  template <json::Record T>
  bool read_record(const toml::node& node, T& out) {
    const json::RecordMeta& meta = json::record_meta<T>();
    const auto* t = node.as_table();
    if (!t) return invalid_type(node, meta.expected, true);
    static_assert(boost::mp11::mp_size<json::public_members<T>>::value <= 64,
                  "records have at most 64 fields");
    std::uint64_t seen = 0;  // bit i: field i was read
    int hint = 0;
    // Named references, not a structured binding: some compilers refuse a
    // lambda that captures a binding.
    for (auto&& entry : *t) {
      const toml::key& key = entry.first;
      const toml::node& value = entry.second;
      int index = meta.find(key.str(), hint);
      path_.emplace_back(key.str());
      if (index < 0) {
        skipped_.push_back(joined_path());
        path_.pop_back();
        continue;
      }
      hint = index + 1;
      seen |= std::uint64_t{1} << index;
      bool ok = json::with_field(out, static_cast<std::size_t>(index),
                                 [&](auto& member) { return read(value, member); });
      path_.pop_back();
      if (!ok) return false;
    }
    for (std::size_t i = 0; i < meta.fields.size(); ++i) {
      if (meta.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        return fail(node, "missing field `" + std::string(meta.fields[i].key) + "`");
      }
    }
    return true;
  }

  // `structured`: a record or a map was expected, where a date-time cannot
  // pass as one.
  bool invalid_type(const toml::node& node, const std::string& expected, bool structured);
  bool fail(const toml::node& node, std::string message);
  std::string joined_path() const;

  std::vector<std::string> path_;
  std::vector<std::string> skipped_;
  TomlReadFailure failure_;
};

}  // namespace kelvo::config
