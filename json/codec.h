// Writing, reading and describing values of any declared type.
//
//   std::string body = json::to_string(session);
//   auto req = json::read<types::CreateSession>(text);   // ReadResult
//   if (!req) answer(req.error().syntax ? 400 : 422, req.error().reason());
//   boost::json::value s = json::schema<types::Session>();
//   auto refs = json::referred<types::Session>();        // SessionStatus, …
//
// Supported out of the box: std::string, bool, every integer type, double,
// std::optional, std::vector, std::map<std::string, T> (written in ascending
// byte order of its keys), boost::json::value (any JSON value), described
// records and enumerations (json/record.h). Other types, such as tagged
// unions, specialise `Codec`:
//
//   template <> struct Codec<X> {
//     static void write(Writer&, const X&);
//     static bool read(Reader&, X&);                // only if X is read
//     static boost::json::object schema();          // the schema of a use of X
//     static void uses(Referrals&);                 // named types a use adds
//     // named types (they have a component schema) also:
//     static constexpr bool named = true;
//     static std::string_view name();
//     static boost::json::value component();        // X's own schema
//     static void inner(Referrals&);                // named types it refers to
//   };
//
// Reading a record (object form): keys compared byte for byte; unknown keys
// skipped (their values must be well-formed); a repeated key refused with
// "duplicate field `k`"; after the object the first missing required field
// in declaration order is refused with "missing field `k`"; `null` reads as
// absent for optional fields and is a type error for every other field.
// Array form: the field values in declaration order; it may stop early when
// no required field is left, else "invalid length n, expected struct X with
// m elements"; more values than fields are refused the same way.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace kelvo::json {

template <class T, class Enable = void>
struct Codec;

// A named component schema.
struct NamedSchema {
  std::string name;
  boost::json::value schema;
};

// The named types a schema refers to, in order of first use.
class Referrals {
 public:
  struct Entry {
    std::string_view name;
    boost::json::value (*component)();
    std::vector<NamedSchema> (*referred)();
  };

  template <class T>
  void add();

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

template <class T>
concept NamedCodec = Codec<T>::named;

// The component schema of a named type.
template <NamedCodec T>
boost::json::value schema() {
  return Codec<T>::component();
}

// The named schemas T refers to: those it names directly, in order of use,
// followed by each one's own list; every name once, at its first place.
template <NamedCodec T>
std::vector<NamedSchema> referred() {
  Referrals direct;
  Codec<T>::inner(direct);
  std::vector<NamedSchema> out;
  auto add = [&out](std::string_view name, auto&& make) {
    for (const auto& e : out) {
      if (e.name == name) return;
    }
    out.push_back({std::string(name), make()});
  };
  for (const auto& e : direct.entries()) add(e.name, e.component);
  for (const auto& e : direct.entries()) {
    for (auto& n : e.referred()) add(n.name, [&n] { return std::move(n.schema); });
  }
  return out;
}

template <class T>
void Referrals::add() {
  for (const auto& e : entries_) {
    if (e.name == Codec<T>::name()) return;
  }
  entries_.push_back({Codec<T>::name(), &Codec<T>::component, &referred<T>});
}

// --- Top-level entry points ---------------------------------------------------

template <class T>
void write(std::string& out, const T& v, Style style = Style::Compact) {
  Writer w(out, style);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_string(const T& v, Style style = Style::Compact) {
  std::string out;
  write(out, v, style);
  return out;
}

// Either a value read from JSON text or the reader's error.
template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const ReadError& error() const { return std::get<1>(v_); }

  // The error as an `Error` whose message is the reason with its position.
  Result<T> to_result() && {
    if (has_value()) return std::get<0>(std::move(v_));
    return Error::invalid(std::get<1>(v_).reason());
  }

 private:
  std::variant<T, ReadError> v_;
};

// Reads one value of type T from the whole text (only blanks may follow).
template <class T>
ReadResult<T> read(std::string_view text, ReadOptions options = {}) {
  Reader r(text, options);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return r.take_error();
  return out;
}

// The JSON value tree of `v`, as its writer writes it.
template <class T>
boost::json::value to_value(const T& v) {
  std::string text;
  write(text, v);
  Reader r(text);
  boost::json::value out;
  if (!r.read_value(out)) return nullptr;
  return out;
}

// --- Scalars -------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static boost::json::object schema() { return {{"type", "string"}}; }
  static void uses(Referrals&) {}
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static boost::json::object schema() { return {{"type", "boolean"}}; }
  static void uses(Referrals&) {}
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.number(v); }
  static bool read(Reader& r, double& v) { return r.read_double(v); }
  static boost::json::object schema() { return {{"type", "number"}, {"format", "double"}}; }
  static void uses(Referrals&) {}
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr bool is_signed = std::is_signed_v<T>;

  // The name reader errors give the expected integer type ("u32", "i64").
  static std::string_view type_name() {
    constexpr int bits = sizeof(T) * 8;
    if constexpr (is_signed) {
      return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
    } else {
      return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
    }
  }

  static void write(Writer& w, T v) {
    if constexpr (is_signed) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.uinteger(static_cast<std::uint64_t>(v));
    }
  }

  static bool read(Reader& r, T& v) {
    if constexpr (is_signed) {
      std::int64_t x;
      if (!r.read_int(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name())) {
        return false;
      }
      v = static_cast<T>(x);
    } else {
      std::uint64_t x;
      if (!r.read_uint(x, std::numeric_limits<T>::max(), type_name())) return false;
      v = static_cast<T>(x);
    }
    return true;
  }

  static boost::json::object schema() {
    boost::json::object s{{"type", "integer"}, {"format", sizeof(T) <= 4 ? "int32" : "int64"}};
    if constexpr (!is_signed) s["minimum"] = 0;
    return s;
  }
  static void uses(Referrals&) {}
};

// Any JSON value: kept as a tree, `null` included.
template <>
struct Codec<boost::json::value> {
  static void write(Writer& w, const boost::json::value& v) { w.value(v); }
  static bool read(Reader& r, boost::json::value& v) { return r.read_value(v); }
  static boost::json::object schema() { return {}; }
  static void uses(Referrals&) {}
};

// --- Containers ------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }

  static bool read(Reader& r, std::optional<T>& v) {
    bool was_null;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }

  // A named type: oneOf its reference and null; a typed schema: its type
  // and "null" (and null among its values, when it lists them); any JSON
  // value: unchanged (it admits null already).
  static boost::json::object schema() {
    boost::json::object s = Codec<T>::schema();
    if (s.contains("$ref")) {
      return {{"oneOf", boost::json::array{std::move(s), boost::json::object{{"type", "null"}}}}};
    }
    if (auto* t = s.if_contains("type"); t && t->is_string()) {
      *t = boost::json::array{std::move(*t), "null"};
      if (auto* values = s.if_contains("enum"); values && values->is_array()) values->as_array().emplace_back(nullptr);
    }
    return s;
  }
  static void uses(Referrals& refs) { Codec<T>::uses(refs); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }

  static bool read(Reader& r, std::vector<T>& v) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.enter_array()) return false;
    v.clear();
    bool first = true;
    for (;;) {
      auto n = r.next_element(first);
      if (n == Reader::Next::Error) return false;
      if (n == Reader::Next::End) return true;
      if (!Codec<T>::read(r, v.emplace_back())) {
        r.prefix_index(v.size() - 1);
        return false;
      }
    }
  }

  static boost::json::object schema() { return {{"type", "array"}, {"items", Codec<T>::schema()}}; }
  static void uses(Referrals& refs) { Codec<T>::uses(refs); }
};

// A map from text: written in ascending byte order of its keys; on reading,
// a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }

  static bool read(Reader& r, std::map<std::string, T>& v) {
    if (r.peek() != '{') return r.invalid_type("a map");
    if (!r.enter_object()) return false;
    v.clear();
    bool first = true;
    std::string_view key;
    for (;;) {
      auto n = r.next_key(key, first);
      if (n == Reader::Next::Error) return false;
      if (n == Reader::Next::End) return true;
      std::string k(key);
      T e{};
      if (!Codec<T>::read(r, e)) {
        r.prefix_key(k);
        return false;
      }
      v.insert_or_assign(std::move(k), std::move(e));
    }
  }

  static boost::json::object schema() {
    return {{"type", "object"},
            {"additionalProperties", Codec<T>::schema()},
            {"propertyNames", boost::json::object{{"type", "string"}}}};
  }
  static void uses(Referrals& refs) { Codec<T>::uses(refs); }
};

// --- Named types -------------------------------------------------------------------

// The schema of a use of a named type.
inline boost::json::object schema_ref(std::string_view name) {
  return {{"$ref", "#/components/schemas/" + std::string(name)}};
}

namespace detail {
// Applies a field's table entry to the schema of its type.
void annotate_field(boost::json::object& s, const FieldMeta& f);
// {"type": "string", "enum": values}.
boost::json::object text_of(const std::vector<std::string_view>& values);
}  // namespace detail

template <Enum E>
struct Codec<E> {
  static constexpr bool named = true;
  static std::string_view name() { return enum_spec(static_cast<const E*>(nullptr)).name; }

  static void write(Writer& w, E v) { w.string(enum_name(v)); }

  static bool read(Reader& r, E& v) {
    std::string text;
    if (!r.read_string(text, "enum " + std::string(name()))) return false;
    if (auto e = enum_from_name<E>(text)) {
      v = *e;
      return true;
    }
    std::string msg = "unknown variant `" + text + "`, expected ";
    auto names = enum_names<E>();
    if (names.size() == 1) {
      msg += "`" + std::string(names[0]) + "`";
    } else {
      msg += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) msg += ", ";
        msg += "`" + std::string(names[i]) + "`";
      }
    }
    return r.fail_data(std::move(msg));
  }

  static bool in_place() { return enum_spec(static_cast<const E*>(nullptr)).inline_schema; }

  static boost::json::object schema() {
    if (in_place()) return detail::text_of(enum_names<E>());
    return schema_ref(name());
  }
  static void uses(Referrals& refs) {
    if (!in_place()) refs.add<E>();
  }

  static boost::json::value component() {
    boost::json::object s = detail::text_of(enum_names<E>());
    EnumSpec spec = enum_spec(static_cast<const E*>(nullptr));
    if (!spec.description.empty()) s["description"] = spec.description;
    return s;
  }
  static void inner(Referrals&) {}
};

// Writes the members of `v` into the object open in `w` (records flattened
// into another object).
template <Record T>
void write_fields(Writer& w, const T& v) {
  const RecordMeta& meta = record_meta<T>();
  std::size_t i = 0;
  boost::mp11::mp_for_each<public_members<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(v.*D.pointer)>;
    w.quoted_key(meta.fields[i++].quoted_key);
    Codec<M>::write(w, v.*D.pointer);
  });
}

template <Record T>
struct Codec<T> {
  static constexpr bool named = true;
  static std::string_view name() { return record_meta<T>().name; }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }

  static bool read(Reader& r, T& v) {
    char c = r.peek();
    if (c == '{') return read_object(r, v);
    if (c == '[') return read_array(r, v);
    return r.invalid_type(record_meta<T>().expected);
  }

  static bool read_field(Reader& r, T& v, std::size_t index) {
    return with_field(v, index, [&r](auto& m) {
      return Codec<std::remove_cvref_t<decltype(m)>>::read(r, m);
    });
  }

  static bool read_object(Reader& r, T& v) {
    const RecordMeta& meta = record_meta<T>();
    static_assert(boost::mp11::mp_size<public_members<T>>::value <= 64, "records have at most 64 fields");
    if (!r.enter_object()) return false;
    std::uint64_t seen = 0;
    int hint = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      auto n = r.next_key(key, first);
      if (n == Reader::Next::Error) return false;
      if (n == Reader::Next::End) break;
      int i = meta.find(key, hint);
      if (i < 0) {
        std::string unknown(key);  // `key` may not outlive the nested value
        if (!r.skip_value()) {
          r.prefix_key(unknown);
          return false;
        }
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return r.fail_data_at_key("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      hint = i + 1;
      if (!read_field(r, v, static_cast<std::size_t>(i))) {
        r.prefix_key(meta.fields[static_cast<std::size_t>(i)].key);
        return false;
      }
    }
    for (std::size_t i = 0; i < meta.fields.size(); ++i) {
      if (meta.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        return r.fail_data("missing field `" + std::string(meta.fields[i].key) + "`");
      }
    }
    return true;
  }

  static bool read_array(Reader& r, T& v) {
    const RecordMeta& meta = record_meta<T>();
    const std::size_t n_fields = meta.fields.size();
    auto too_short_or_long = [&](std::size_t n) {
      return r.fail_data("invalid length " + std::to_string(n) + ", expected " + meta.expected + " with " +
                         std::to_string(n_fields) + (n_fields == 1 ? " element" : " elements"));
    };
    if (!r.enter_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < n_fields; ++i) {
      auto n = r.next_element(first);
      if (n == Reader::Next::Error) return false;
      if (n == Reader::Next::End) {
        for (std::size_t j = i; j < n_fields; ++j) {
          if (meta.fields[j].required) return too_short_or_long(i);
        }
        return true;
      }
      if (!read_field(r, v, i)) {
        r.prefix_key(meta.fields[i].key);
        return false;
      }
    }
    std::size_t count = n_fields;
    for (;;) {
      auto n = r.next_element(first);
      if (n == Reader::Next::Error) return false;
      if (n == Reader::Next::End) break;
      if (!r.skip_value()) return false;
      ++count;
    }
    if (count != n_fields) return too_short_or_long(count);
    return true;
  }

  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<T>(); }

  static boost::json::value component() {
    const RecordMeta& meta = record_meta<T>();
    boost::json::object props;
    boost::json::array required;
    const T defaults{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<public_members<T>>([&](auto D) {
      using M = std::remove_cvref_t<decltype(defaults.*D.pointer)>;
      const FieldMeta& f = meta.fields[i++];
      boost::json::object s = Codec<M>::schema();
      detail::annotate_field(s, f);
      if (f.show_default) s["default"] = to_value(defaults.*D.pointer);
      props[f.key] = std::move(s);
      if (f.required) required.emplace_back(f.key);
    });
    boost::json::object s{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    if (!meta.description.empty()) s["description"] = meta.description;
    return s;
  }

  static void inner(Referrals& refs) {
    boost::mp11::mp_for_each<public_members<T>>([&](auto D) {
      using M = std::remove_cvref_t<decltype(std::declval<const T&>().*D.pointer)>;
      Codec<M>::uses(refs);
    });
  }
};

}  // namespace kelvo::json
