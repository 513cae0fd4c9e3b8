// The pure rules of a dispatch pass: which free teammate takes a Ready card,
// and the first prompt of the card session it gets.
//
//   auto pick = choose_teammate(card, free, all_leads);   // index into `free`
//   std::string first = card_prompt(card, comments, names);
//
// Nothing here fails, reads storage or keeps state; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api-types/board.h"
#include "api-types/teammate.h"

namespace kelvo::board {

// The free teammate (an index into `free`, roster order) that takes the
// Ready `card`, or nothing when the card waits.
// - A card with an assignee goes to that teammate only, whatever its role;
//   when it is not free the card waits.
// - Otherwise the candidates are the teammates that are not leads, or all
//   of them when `all_leads` (every teammate of the roster, busy ones too,
//   is a lead). The best fit wins (`fit_score`); equal scores go to fewer
//   done cards, then to the later teammate: a newcomer gets a turn before
//   the lead's favourites.
std::optional<std::size_t> choose_teammate(const types::Card& card, const std::vector<types::Teammate>& free,
                                           bool all_leads);

// The first prompt of a card session: "Card #{number}: {title}", the
// trimmed body after an empty line, then "Comments so far:" with one
// "- {label}: {text}" line per comment of kind `comment` not written by
// `kelvo` (the core's notes and the teammates' memories stay out), oldest
// first. The label is "Owner" for `you`, the name `names` gives for a
// teammate id, else "Teammate". Trailing white space is removed.
std::string card_prompt(const types::Card& card, const std::vector<types::CardComment>& comments,
                        const std::map<std::string, std::string, std::less<>>& names);

}  // namespace kelvo::board
