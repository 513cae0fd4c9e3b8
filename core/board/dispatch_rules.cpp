/*
 * Picks the teammate for a card in one pass over the free list, then builds the text that opens
 * its session. Both steps work only from their arguments, and the pick is an index that holds only
 * while `free` is unchanged.
 */
#include "core/board/dispatch_rules.h"

#include <cstdint>

#include "base/unicode.h"
#include "core/board/fit.h"

namespace kelvo::board {

std::optional<std::size_t> choose_teammate(const types::Card& card, const std::vector<types::Teammate>& free,
                                           bool all_leads) {
  if (card.assignee) {
    for (std::size_t i = 0; i < free.size(); ++i) {
      if (free[i].id == *card.assignee) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> best;
  std::uint32_t best_score = 0;
  for (std::size_t i = 0; i < free.size(); ++i) {
    if (!all_leads && free[i].role == "lead") continue;
    // The first candidate is taken whatever its score, so a card that scores 0 for everyone still
    // finds a taker.
    if (!best) {
      best = i;
      best_score = fit_score(card, free[i]);
      continue;
    }
    const std::uint32_t score = fit_score(card, free[i]);
    // `<=` lets the later of two equals win: scores 5, 5, 3 with done 2, 2, 0 give index 1.
    if (score > best_score || (score == best_score && free[i].done <= free[*best].done)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

std::string card_prompt(const types::Card& card, const std::vector<types::CardComment>& comments,
                        const std::map<std::string, std::string, std::less<>>& names) {
  std::string out = "Card #" + std::to_string(card.number) + ": " + card.title + "\n";
  if (auto body = trim_white_space(card.body); !body.empty()) {
    out += "\n";
    out += body;
    out += "\n";
  }
  bool heading = false;
  for (const auto& c : comments) {
    if (c.kind != "comment" || c.author == "kelvo") continue;
    if (!heading) {
      out += "\nComments so far:\n";
      heading = true;
    }
    std::string label = "Teammate";
    if (c.author == "you") {
      label = "Owner";
    } else if (auto it = names.find(c.author); it != names.end()) {
      label = it->second;
    }
    out += "- " + label + ": " + c.text + "\n";
  }
  // Trimming the end leaves a prefix, so its length is enough to cut `out` in place.
  out.resize(trim_white_space_end(out).size());
  return out;
}

}  // namespace kelvo::board
