/*
 * Scores by counting distinct words shared between the card's text and the teammate's role
 * keywords and strengths; repeating a word adds nothing.
 */
#include "core/board/fit.h"

#include "base/unicode.h"

namespace kelvo::board {

namespace {
// Sizes are UTF-8 bytes, not letters: "a" is dropped, a lone "é" stays.
constexpr std::size_t kMinWordBytes = 2;
constexpr std::size_t kMinStrengthBytes = 4;
constexpr std::uint32_t kGeneralistBonus = 3;
}  // namespace

std::set<std::string, std::less<>> fit_words(std::string_view text) {
  std::set<std::string, std::less<>> words;
  for (auto& run : lower_alnum_runs(text))
    if (run.size() >= kMinWordBytes) words.insert(std::move(run));
  return words;
}

std::uint32_t fit_score(const types::Card& card, const types::Teammate& teammate) {
  std::string text = card.title;
  // Without the space, "fix" and "login" would merge into one word.
  text += ' ';
  text += card.body;
  const auto words = fit_words(text);
  std::uint32_t role_hits = 0;
  for (const auto keyword : role_keywords(teammate.role))
    if (words.contains(keyword)) ++role_hits;
  std::uint32_t strength_hits = 0;
  for (const auto& word : fit_words(teammate.strengths))
    if (word.size() >= kMinStrengthBytes && !is_stop_word(word) && words.contains(word)) ++strength_hits;
  std::uint32_t bonus = 0;
  // Strengths alone never lift a specialist above 0. Two role hits and one strength hit give 5, or
  // 8 for a generalist.
  if (is_generalist_role(teammate.role)) bonus = kGeneralistBonus;
  else if (role_hits == 0) return 0;
  return 2 * role_hits + strength_hits + bonus;
}

}  // namespace kelvo::board
