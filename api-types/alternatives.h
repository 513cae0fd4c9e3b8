// Walking the kinds of a tagged union (`Event`, `ChatBody`) one type at a
// time, for the code that names or describes every kind.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace kelvo::types {

// Calls f(static_cast<const V*>(nullptr)) for each alternative V of the
// variant `Var`, in order.
template <class Var, class F>
void for_each_alternative(F&& f) {
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (f(static_cast<const std::variant_alternative_t<Is, Var>*>(nullptr)), ...);
  }(std::make_index_sequence<std::variant_size_v<Var>>{});
}

}  // namespace kelvo::types
