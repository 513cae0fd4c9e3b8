/*
 * Builds the JSON Schema by walking the record types at compile time. `SchemaBuilder::record`
 * describes the members of one record and asks `of_type` for each member's schema; a nested record
 * goes through `reference`, which stores its definition in `defs_` and yields a `$ref`.
 * `repo_schema` describes the root record directly, so it is not itself placed in the definitions
 * by that call, then attaches the collected ones and sorts the result.
 */
#include "config/repo_schema.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "config/repo_config.h"
#include "json/codec.h"

namespace kelvo::config {
namespace {

namespace bj = boost::json;

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// One builder serves one document: `take_defs` moves the definitions out, so it has to come after
// the `record` call that fills them.
class SchemaBuilder {
 public:
  template <class T>
  bj::object of_type() {
    if constexpr (json::is_optional<T>::value) {
      bj::object s = of_type<typename T::value_type>();
      bj::value& type = s["type"];
      // An optional string becomes {"type": ["string", "null"]}. This relies on the inner schema
      // having a `type` key, which the `$ref` object made by `reference` does not have.
      type = bj::array{type, "null"};
      return s;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return {{"type", "string"}};
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return {{"format", "uint16"}, {"maximum", 65535}, {"minimum", 0}, {"type", "integer"}};
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return {{"format", "uint64"}, {"minimum", 0}, {"type", "integer"}};
    } else if constexpr (json::is_vector<T>::value) {
      return {{"items", of_type<typename T::value_type>()}, {"type", "array"}};
    } else if constexpr (json::is_map<T>::value) {
      return {{"additionalProperties", of_type<typename T::mapped_type>()}, {"type", "object"}};
    } else {
      return reference<T>();
    }
  }

  // The record's schema, with its own description and title as given.
  template <json::Record T>
  bj::object record() {
    const json::RecordMeta& meta = json::record_meta<T>();
    bj::object properties;
    bj::array required;
    const T defaults{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<json::public_members<T>>([&](auto D) {
      using M = std::remove_cvref_t<decltype(defaults.*D.pointer)>;
      // Members and metadata are paired by position alone, so `meta.fields` must list the fields
      // in the order in which the members are described.
      const json::FieldMeta& f = meta.fields[i++];
      bj::object s = of_type<M>();
      if (!f.description.empty()) s["description"] = f.description;
      if (f.show_default) {
        bj::value v = json::to_value(defaults.*D.pointer);
        // A null default is published only for an optional member, whose type admits null.
        if (!v.is_null() || json::is_optional<M>::value) s["default"] = std::move(v);
      }
      properties[f.key] = std::move(s);
      if (f.required) required.emplace_back(f.key);
    });
    bj::object s{{"additionalProperties", false}, {"properties", std::move(properties)},
                 {"type", "object"}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
  }

  bj::object take_defs() { return std::move(defs_); }

 private:
  template <json::Record T>
  bj::object reference() {
    std::string name(json::record_meta<T>().name);
    if (!defs_.contains(name)) {
      // A placeholder first, so that a record referring back to itself
      // finds its name taken.
      defs_[name] = false;
      // Building the record can add further entries to `defs_`, so the result is kept in a local
      // and its slot is looked up by name afterwards.
      bj::object built = record<T>();
      defs_[name] = std::move(built);
    }
    return {{"$ref", "#/$defs/" + name}};
  }

  bj::object defs_;
};

// The same value with the members of every object in ascending byte order.
bj::value sorted(const bj::value& v) {
  if (const bj::object* o = v.if_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : *o) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return a->key() < b->key(); });
    bj::object out;
    out.reserve(members.size());
    // Boost.JSON objects keep insertion order, so adding the members in sorted order, with their
    // values sorted recursively, fixes the order of the output: `$defs` comes before `title`.
    for (const auto* kv : members) out.emplace(kv->key(), sorted(kv->value()));
    return out;
  }
  if (const bj::array* a = v.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  return v;
}

}  // namespace

bj::value repo_schema() {
  try {
    SchemaBuilder builder;
    bj::object root = builder.record<RepoConfig>();
    const json::RecordMeta& meta = json::record_meta<RepoConfig>();
    root["title"] = "kelvo.toml";
    root["description"] = meta.description;
    root["$schema"] = kMetaSchema;
    root["$defs"] = builder.take_defs();
    return sorted(root);
  } catch (const std::exception&) {
    // A failure while building, such as running out of memory, gives a JSON null instead of an
    // exception.
    return nullptr;
  }
}

}  // namespace kelvo::config
