// Result<T>: a value or an `Error` (g++ 12 has no std::expected).
//
//   Result<int> parse(std::string_view);
//   auto r = parse(text);
//   if (!r) return r.error().context("cannot read port");
//   use(*r);
//
// `Result<void>` carries only success or an error; `ok()` makes its success.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kelvo {

// Holds the value or the error, told apart by the variant's index. On a named Result the accessors
// refer into it; on a temporary they give a reference that can be moved from.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets a string literal become a Result<std::string> in one step, since the language allows only
  // one user-defined conversion in a row. T, Error and Result are excluded so that the other
  // constructors take them.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Call only when has_value() is true: where asserts are compiled out, std::get throws
  // std::bad_variant_access instead.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!has_value()); return std::get<1>(v_); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // The value is copied, as this Result is const; the fallback becomes a T only on failure.
    return has_value() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

  // Adds context to the error, if any.
  Result&& context(std::string message) && {
    // Changes the error in place and hands back this same object, so a chain on a temporary must
    // be used or stored within the same statement.
    if (!has_value()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

// A variant cannot hold void, so an optional error does the whole job: empty means success, which
// is also the default state.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  Error& error() & { assert(error_); return *error_; }
  const Error& error() const& { assert(error_); return *error_; }
  Error&& error() && { assert(error_); return std::move(*error_); }

  Result&& context(std::string message) && {
    if (error_) error_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

// The success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace kelvo
