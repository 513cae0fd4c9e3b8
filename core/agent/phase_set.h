// The sets of phases a transition table's rows match, for a machine whose
// phases are the alternatives of one std::variant: a bit per alternative,
// at its index. Compile-time only; no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo::agent {

using PhaseSet = std::uint32_t;
inline constexpr PhaseSet kAnyPhase = ~PhaseSet{0};

// The index of `P` among `Phases`' alternatives.
template <class Phases, class P>
constexpr std::size_t phase_index() {
  constexpr std::size_t n = std::variant_size_v<Phases>;
  static_assert(n <= 32, "a phase set holds 32 phases");
  std::size_t found = n;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<P, std::variant_alternative_t<I, Phases>> ? (found = I, 0) : 0), ...);
  }(std::make_index_sequence<n>{});
  return found;
}

// The set of the phases `P...`.
template <class Phases, class... P>
constexpr PhaseSet phases_of() {
  static_assert(((phase_index<Phases, P>() < std::variant_size_v<Phases>) && ...), "not a phase of this machine");
  return ((PhaseSet{1} << phase_index<Phases, P>()) | ...);
}

}  // namespace kelvo::agent
