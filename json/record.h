// Declaring a record once: its fields, their wire keys, descriptions and
// defaults drive the JSON writer, the reader and the schema (and may drive
// other formats, such as a TOML reader, through `for_each_field`).
//
// A record is a plain struct described with Boost.Describe, plus one small
// table found by argument-dependent lookup:
//
//   struct RenameSession {
//     std::string title;
//   };
//   BOOST_DESCRIBE_STRUCT(RenameSession, (), (title))
//   json::RecordSpec record_spec(const RenameSession*);   // in the header
//
//   json::RecordSpec record_spec(const RenameSession*) {  // in the source
//     return {.name = "RenameSession"};
//   }
//
// The table names only the fields that need more than their member name:
//
//   {.member = "template_", .key = "template"}        // wire key differs
//   {.member = "kind", .description = "…"}            // schema description
//   {.member = "prompt", .defaulted = true}           // missing → default
//   {.member = "runs_today", .required = false}       // see below
//
// The default of a defaulted field is the struct's own default member
// initializer: readers start from `T{}`. `std::optional` fields are never
// required (missing and `null` both read as absent); every other field is
// required unless marked defaulted. `.required` replaces both rules for one
// field: `false` keeps a plain field out of the schema's `required` list
// (a reader keeps the struct's default when the key is missing), `true`
// makes even an optional field's key mandatory (`null` still reads as
// absent).
//
// A text field whose values are a fixed set names the enumeration that
// holds them: `{.member = "status", .values = json::enum_names<CardStatus>}`
// makes its schema list them (`enum`, with `null` for an optional field);
// the field stays text, so reading it refuses nothing the set leaves out.
//
// Enumerations are described with BOOST_DESCRIBE_ENUM; their enumerators
// are named exactly as their wire texts (lower-case snake case, or as the
// peer spells them), one trailing `_` dropped so that a text that is a C++
// keyword can be an enumerator (`default_` is "default"). As a field's own
// type, `json::EnumSpec enum_spec(const E*)` gives the schema name (or
// shows its values in place, without a component of their own:
// `.inline_schema = true`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace kelvo::json {

struct FieldSpec {
  std::string_view member;           // the C++ member, as described
  std::string_view key = {};         // the wire key, when it differs
  std::string_view description = {};
  bool defaulted = false;            // missing on input takes the default
  bool show_default = false;         // the schema shows `default` (implies defaulted)
  std::optional<std::string_view> format = {};  // replaces the derived format; "" drops it
  std::optional<std::int64_t> minimum = {};     // replaces the derived minimum
  std::optional<bool> required = {};            // replaces the derived `required`
  // The fixed set of a text field's values (see above); none: any text.
  std::vector<std::string_view> (*values)() = nullptr;
};

struct RecordSpec {
  std::string_view name;               // the component schema's name
  std::string_view description = {};   // the record's own description, if any
  std::vector<FieldSpec> fields = {};  // only fields that need an entry
};

struct EnumSpec {
  std::string_view name;
  std::string_view description = {};
  // A use of the enumeration shows in schemas as a `string` with its
  // values listed in place, without a component of its own.
  bool inline_schema = false;
};

// What every codec and format sees of one field, in declaration order.
struct FieldMeta {
  std::string_view member;
  std::string_view key;
  std::string_view description;
  bool optional = false;   // a std::optional member
  bool defaulted = false;
  bool required = false;   // neither optional nor defaulted, unless the table says
  bool show_default = false;
  std::optional<std::string_view> format;
  std::optional<std::int64_t> minimum;
  std::vector<std::string_view> (*values)() = nullptr;
  std::string quoted_key;  // the key as a JSON string, for the writer
};

struct RecordMeta {
  std::string_view name;
  std::string_view description;
  std::string expected;  // "struct {name}", as reader errors call the record
  std::vector<FieldMeta> fields;
  // Table entries that name no described member (a test checks it is empty).
  std::vector<std::string_view> unmatched;

  // Index of the field with wire key `key`, or -1. `hint` is tried first.
  int find(std::string_view key, int hint) const;
};

// The member types a record may hold besides scalars and records, for the
// code that walks a record's fields (JSON, schemas, TOML).
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
using public_members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && requires(const T* p) {
  { record_spec(p) } -> std::same_as<RecordSpec>;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

// An enumeration that is a field's own type.
template <class E>
concept Enum = DescribedEnum<E> && requires(const E* p) {
  { enum_spec(p) } -> std::same_as<EnumSpec>;
};

// An enumerator's wire text: its name without one trailing `_`.
constexpr std::string_view wire_text(std::string_view enumerator) {
  if (enumerator.ends_with('_')) enumerator.remove_suffix(1);
  return enumerator;
}

namespace detail {
RecordMeta build_meta(RecordSpec spec, std::vector<std::string_view> members,
                      std::vector<bool> optional);
}

// The record's table merged with its described members, built once.
template <Record T>
const RecordMeta& record_meta() {
  static const RecordMeta meta = [] {
    std::vector<std::string_view> names;
    std::vector<bool> optional;
    boost::mp11::mp_for_each<public_members<T>>([&](auto D) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
      names.emplace_back(D.name);
      optional.push_back(is_optional<M>::value);
    });
    return detail::build_meta(record_spec(static_cast<const T*>(nullptr)), std::move(names),
                              std::move(optional));
  }();
  return meta;
}

// Calls f(const FieldMeta&, member&) for each field in declaration order.
template <Record T, class F>
void for_each_field(T& rec, F&& f) {
  const RecordMeta& meta = record_meta<std::remove_const_t<T>>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<public_members<std::remove_const_t<T>>>(
      [&](auto D) { f(meta.fields[i++], rec.*D.pointer); });
}

// Calls f(member&) for the field at `index` (declaration order).
template <Record T, class F>
decltype(auto) with_field(T& rec, std::size_t index, F&& f) {
  using L = public_members<std::remove_const_t<T>>;
  return boost::mp11::mp_with_index<boost::mp11::mp_size<L>::value>(
      index, [&](auto I) -> decltype(auto) { return f(rec.*boost::mp11::mp_at<L, decltype(I)>::pointer); });
}

// The wire text of an enumerator ("" for a value outside the enumeration).
template <DescribedEnum E>
std::string_view enum_name(E v) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (D.value == v) name = wire_text(D.name);
  });
  return name;
}

// The enumerator whose wire text is `text`.
template <DescribedEnum E>
std::optional<E> enum_from_name(std::string_view text) {
  std::optional<E> v;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (wire_text(D.name) == text) v = D.value;
  });
  return v;
}

// The wire texts of all enumerators, in declaration order.
template <DescribedEnum E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> names;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
      [&](auto D) { names.emplace_back(wire_text(D.name)); });
  return names;
}

}  // namespace kelvo::json
