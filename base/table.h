// The one engine of the core's transition tables: a terminal agent's turn
// and its typing (core/agent), a chat agent's turn (core/chat).
//
// A machine's state holds its phase as one alternative of a std::variant;
// each event has a kind (a small index the machine gives it). Its table is
// a list of rows tried top to bottom:
//
//   Row<Ctx> {name, from (phases), on (event kinds), when (conditions), to, does}
//
// `step` applies the first row whose phases hold the current phase, whose
// kinds hold the event's and whose every condition holds; no other row is
// applied, and an event no row takes changes nothing. Each row names the
// phase it leaves the machine in (`to`: a phase's index, or `kStays`), and
// `step` checks that it did. A row's guard is a list of named conditions
// that must all hold, so that its tests can give each condition a near miss
// of its own (core/agent/tests/row_cases.h).
//
// What an event does before any row reads it (the records every event of a
// kind keeps up) is the machine's own step ahead of `step`, never a row.
//
// Pure and header-only: no state, no lock, no I/O.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo::table {

// A set of phases or of event kinds: a bit per index.
using Set = std::uint64_t;
inline constexpr Set kAll = ~Set{0};
constexpr Set bit(std::size_t index) { return Set{1} << index; }
constexpr bool has(Set set, std::size_t index) { return index < 64 && ((set >> index) & 1) != 0; }
// The set of the indices `e...` (event kinds as a machine's enumeration
// names them).
template <class... E>
constexpr Set set_of(E... e) {
  return (Set{0} | ... | bit(static_cast<std::size_t>(e)));
}

// The index of `P` among the alternatives of `Variant`.
template <class Variant, class P>
constexpr std::size_t index_of() {
  constexpr std::size_t n = std::variant_size_v<Variant>;
  static_assert(n <= 64, "a set holds 64 alternatives");
  std::size_t found = n;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<P, std::variant_alternative_t<I, Variant>> ? (found = I, 0) : 0), ...);
  }(std::make_index_sequence<n>{});
  return found;
}

// The set of the alternatives `P...` of `Variant`.
template <class Variant, class... P>
constexpr Set of() {
  static_assert(((index_of<Variant, P>() < std::variant_size_v<Variant>) && ...), "not an alternative of this variant");
  return (bit(index_of<Variant, P>()) | ...);
}

// A row's target when it leaves the machine in the phase it found.
inline constexpr std::size_t kStays = static_cast<std::size_t>(-1);

// One named condition of a row's guard.
template <class Ctx>
struct Condition {
  std::string_view name;
  bool (*holds)(const Ctx&) = nullptr;
};

// The most conditions one guard has.
inline constexpr std::size_t kMaxConditions = 5;

template <class Ctx, class Data = std::monostate>
struct Row {
  std::string_view name;
  Set from = kAll;  // the phases it applies in
  Set on = 0;       // the event kinds it takes
  std::array<Condition<Ctx>, kMaxConditions> when{};  // all must hold; unused ones are empty
  std::size_t to = kStays;                            // the phase it leaves the machine in
  void (*does)(Ctx&) = nullptr;                       // its actions and moves of the data
  Data data{};                                        // what a machine keeps beside them
};

// Whether every condition of `row` holds.
template <class Ctx, class Data>
bool holds(const Row<Ctx, Data>& row, const Ctx& c) {
  for (const Condition<Ctx>& k : row.when) {
    if (k.holds != nullptr && !k.holds(c)) return false;
  }
  return true;
}

// The conditions `row` has, in order.
template <class Ctx, class Data>
std::size_t condition_count(const Row<Ctx, Data>& row) {
  std::size_t n = 0;
  while (n < row.when.size() && row.when[n].holds != nullptr) ++n;
  return n;
}

// The first row of `rows` that takes an event of kind `kind` in the phase
// `phase`; none when no row does.
template <class Ctx, class Data>
const Row<Ctx, Data>* pick(std::span<const Row<Ctx, Data>> rows, std::size_t phase, std::size_t kind,
                           const Ctx& c) {
  for (const Row<Ctx, Data>& row : rows) {
    if (has(row.from, phase) && has(row.on, kind) && holds(row, c)) return &row;
  }
  return nullptr;
}

// Whether a row that found the machine in `before` and left it in `after`
// kept to its target.
template <class Ctx, class Data>
bool landed(const Row<Ctx, Data>& row, std::size_t before, std::size_t after) {
  return row.to == kStays ? after == before : after == row.to;
}

// One step: the row the event fires, applied (`does`), its target checked;
// none when no row takes the event. `phase` gives the machine's phase index
// from the context.
template <class Ctx, class Data, class Phase>
const Row<Ctx, Data>* step(std::span<const Row<Ctx, Data>> rows, Ctx& c, std::size_t kind, Phase phase) {
  const std::size_t before = phase(c);
  const Row<Ctx, Data>* row = pick(rows, before, kind, std::as_const(c));
  if (row == nullptr) return nullptr;
  if (row->does != nullptr) row->does(c);
  assert(landed(*row, before, phase(c)) && "a row left the machine in a phase it does not name");
  return row;
}

// How a row fits an event, for the tests that hold each condition of each
// row to a near miss: whether the row takes the event in the phase and,
// where it does, each condition and whether it holds. (A condition may read
// the phase's or the event's data: it is asked only where the row takes
// the event.)
struct Fit {
  std::string_view row;
  bool takes = false;
  std::vector<std::pair<std::string_view, bool>> conditions;
};

template <class Ctx, class Data>
std::vector<Fit> fits(std::span<const Row<Ctx, Data>> rows, std::size_t phase, std::size_t kind, const Ctx& c) {
  std::vector<Fit> out;
  for (const Row<Ctx, Data>& row : rows) {
    Fit fit{row.name, has(row.from, phase) && has(row.on, kind), {}};
    for (std::size_t i = 0; fit.takes && i < condition_count(row); ++i) {
      fit.conditions.emplace_back(row.when[i].name, row.when[i].holds(c));
    }
    out.push_back(std::move(fit));
  }
  return out;
}

}  // namespace kelvo::table
