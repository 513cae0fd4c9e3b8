// Common words a teammate's strengths are full of that say nothing about a
// card's kind of work.
#include <algorithm>

#include "core/board/fit.h"

namespace kelvo::board {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view kStopWords[] = {
    "with"sv, "that"sv, "this"sv, "from"sv,  "into"sv,  "they"sv,  "them"sv, "when"sv, "what"sv, "only"sv, "work"sv,
    "mind"sv, "each"sv, "also"sv, "both"sv,  "their"sv, "every"sv, "keeps"sv, "never"sv, "works"sv, "small"sv,
};
}  // namespace

bool is_stop_word(std::string_view word) {
  return std::find(std::begin(kStopWords), std::end(kStopWords), word) != std::end(kStopWords);
}

}  // namespace kelvo::board
