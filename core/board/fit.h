// How well a teammate suits a card: a pure score over the card's words and
// the teammate's role and strengths. Dispatch gives an unpinned Ready card
// to the free teammate with the highest score.
//
// Pure, any thread, cannot fail.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "api-types/board.h"
#include "api-types/teammate.h"

namespace kelvo::board {

// The distinct lower-cased words of `text`: maximal runs of Unicode
// letters or numbers (`lower_alnum_runs`), runs under 2 bytes of UTF-8
// dropped.
std::set<std::string, std::less<>> fit_words(std::string_view text);

// 2 x role keyword hits + strength hits (words of 4 bytes or more, not stop
// words) + 3 for a generalist role; a specialist role without a keyword hit
// scores 0.
std::uint32_t fit_score(const types::Card& card, const types::Teammate& teammate);

// The constant tables (one file each).
// The keywords of a role id; empty for a role without a list.
std::span<const std::string_view> role_keywords(std::string_view role);
// Words that never count as strength words.
bool is_stop_word(std::string_view word);
// Roles that get the bonus of 3.
bool is_generalist_role(std::string_view role);

}  // namespace kelvo::board
