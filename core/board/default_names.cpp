// The first names new teammates get when nobody named them: a fixed pool,
// used in order, short and easy to tell apart on a board, each giving a
// different member id.
#include <algorithm>
#include <array>
#include <string>

#include "core/board/board.h"

namespace kelvo::board {

namespace {

using namespace std::string_view_literals;

constexpr std::array kDefaultNames = {"Ada"sv,  "Ben"sv,  "Cleo"sv, "Dev"sv,  "Eva"sv,  "Finn"sv, "Gia"sv,
                                      "Hugo"sv, "Iris"sv, "Jon"sv,  "Kira"sv, "Leo"sv,  "Mila"sv, "Nico"sv,
                                      "Olga"sv, "Paul"sv, "Rosa"sv, "Theo"sv, "Uma"sv,  "Yara"sv};
static_assert(kDefaultNames.size() == kDefaultNamePoolSize);

constexpr std::string_view kFallbackName = "Teammate";

}  // namespace

std::span<const std::string_view> default_names() { return kDefaultNames; }

std::string_view default_name(std::size_t position) {
  return position < kDefaultNames.size() ? kDefaultNames[position] : kFallbackName;
}

std::string_view first_unused_default_name(std::span<const std::string> used) {
  for (auto name : kDefaultNames)
    if (std::find(used.begin(), used.end(), name) == used.end()) return name;
  return kFallbackName;
}

}  // namespace kelvo::board
