// Roles that take any kind of card: they get a head start over specialists,
// who are only given cards that name their kind of work.
#include <algorithm>

#include "core/board/fit.h"

namespace kelvo::board {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view kGeneralists[] = {
    "sdr"sv,      "seo"sv,      "lead"sv,       "docs"sv,       "backend"sv,    "analyst"sv,
    "frontend"sv, "upgrader"sv, "developer"sv,  "copywriter"sv, "researcher"sv, "investigator"sv,
};
}  // namespace

bool is_generalist_role(std::string_view role) {
  return std::find(std::begin(kGeneralists), std::end(kGeneralists), role) != std::end(kGeneralists);
}

}  // namespace kelvo::board
