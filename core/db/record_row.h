// Writing a query's row straight into JSON as a declared record, for lists
// read often enough that building each record first, only to write and
// drop it, would cost more than the query itself.
//
//   json::Writer w(out);
//   w.begin_array();
//   auto r = conn->for_each_row(sql, params, [&](const db::Row& row) {
//     return db::write_record_row<types::Card>(w, row);
//   });
//
// Column i holds the record's i-th member in declaration order. Each
// column is read as a mapping by hand reads it (`Row::text`,
// `optional_text`, `int64`, `optional_int64`, `real`), so a column of
// another type fails the same way, and is written with the bytes
// `json::to_string` gives the record (the same keys, the same value
// writers; an unsigned or narrower integer member is the column's integer
// converted to the member's type first). Only the member types below are
// supported: another fails to compile. A row with another number of
// columns than the record has members fails before anything is written.
//
// Any thread; the row belongs to the caller's `Conn`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "core/db/db.h"
#include "json/codec.h"

namespace kelvo::db {

namespace detail {

// The column written straight when it holds the type its member reads
// (the common case, one type check per column); otherwise through the
// typed read, which fails with its error or converts as it does.
template <class M>
Result<void> write_column(json::Writer& w, const Row& row, int i) {
  const Row::Type type = row.type(i);
  if constexpr (std::is_same_v<M, std::string>) {
    if (type == Row::Type::text) {
      w.string(row.text_unchecked(i));
      return ok();
    }
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (type == Row::Type::null) {
      w.null();
      return ok();
    }
    if (type == Row::Type::text) {
      w.string(row.text_unchecked(i));
      return ok();
    }
  } else if constexpr (std::is_same_v<M, double>) {
    if (type == Row::Type::real) {
      json::Codec<double>::write(w, row.real_unchecked(i));
      return ok();
    }
    if (type == Row::Type::integer) {
      json::Codec<double>::write(w, static_cast<double>(row.int64_unchecked(i)));
      return ok();
    }
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    if (type == Row::Type::integer) {
      json::Codec<M>::write(w, static_cast<M>(row.int64_unchecked(i)));
      return ok();
    }
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    if (type == Row::Type::null) {
      json::Codec<M>::write(w, std::nullopt);
      return ok();
    }
    if (type == Row::Type::integer) {
      json::Codec<M>::write(w, row.int64_unchecked(i));
      return ok();
    }
  }
  if constexpr (std::is_same_v<M, std::string>) {
    auto v = row.text_view(i);
    if (!v) return std::move(v).error();
    w.string(*v);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    auto v = row.optional_text_view(i);
    if (!v) return std::move(v).error();
    if (*v)
      w.string(**v);
    else
      w.null();
  } else if constexpr (std::is_same_v<M, double>) {
    auto v = row.real(i);
    if (!v) return std::move(v).error();
    json::Codec<double>::write(w, *v);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    auto v = row.int64(i);
    if (!v) return std::move(v).error();
    json::Codec<M>::write(w, static_cast<M>(*v));
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    auto v = row.optional_int64(i);
    if (!v) return std::move(v).error();
    json::Codec<M>::write(w, *v);
  } else {
    static_assert(sizeof(M) == 0, "no column reader for this member type");
  }
  return ok();
}

}  // namespace detail

// Writes the current row as one JSON object of record T (see above).
template <json::Record T>
Result<void> write_record_row(json::Writer& w, const Row& row) {
  const json::RecordMeta& meta = json::record_meta<T>();
  if (row.column_count() != static_cast<int>(meta.fields.size()))
    return Error("the row has " + std::to_string(row.column_count()) + " columns for " +
                           std::to_string(meta.fields.size()) + " fields of " + std::string(meta.name));
  Result<void> out = ok();
  int i = 0;
  w.begin_object();
  boost::mp11::mp_for_each<json::public_members<T>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*D.pointer)>;
    const int column = i++;
    if (!out) return;
    w.quoted_key(meta.fields[static_cast<std::size_t>(column)].quoted_key);
    if (auto written = detail::write_column<M>(w, row, column); !written) out = std::move(written);
  });
  w.end_object();
  return out;
}

}  // namespace kelvo::db
