/*
 * Checks the two rules used when a card is dispatched: which free teammate takes it, and what
 * prompt that teammate is given. Both tests are tables that build a card per row and compare the
 * outcome, naming the row on failure. The choice goes by pinned assignee, then non-leads before
 * leads, then fit, then fewer done cards, then the later position.
 */
#include "core/board/dispatch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::board {
namespace {

// The name repeats the id; the defaults leave a teammate with no done cards and no strengths, so a
// row spells out just what should decide it.
types::Teammate mate(std::string id, std::string role, std::uint32_t done = 0, std::string strengths = "") {
  types::Teammate t;
  t.id = std::move(id);
  t.name = t.id;
  t.role = std::move(role);
  t.done = done;
  t.strengths = std::move(strengths);
  return t;
}

TEST(ChooseTeammate, Table) {
  struct Case {
    const char* what;
    std::optional<std::string> assignee;
    std::vector<types::Teammate> free;
    // Speaks of the whole roster, not of the free list: a lone free lead gets no card while a
    // developer is merely busy.
    bool all_leads;
    std::optional<std::string> want;  // the chosen teammate's id
  };
  // A pin overrides the rule about leads, and a pinned teammate who is not free leaves the card
  // waiting instead of passing it on. In the last row the strength "login" matches the title,
  // which outweighs nine done cards against none.
  const Case cases[] = {
      {"pinned to a lead beside a developer", "L", {mate("L", "lead"), mate("D", "developer")}, false, "L"},
      {"pinned to a teammate who is not free", "X", {mate("D", "developer")}, false, std::nullopt},
      {"a developer before a better-fitting lead", std::nullopt,
       {mate("L", "lead", 0, "login crash"), mate("D", "developer")}, false, "D"},
      {"only leads on the roster", std::nullopt, {mate("L1", "lead"), mate("L2", "lead")}, true, "L2"},
      {"only a free lead, a busy developer", std::nullopt, {mate("L", "lead")}, false, std::nullopt},
      {"nobody free", std::nullopt, {}, true, std::nullopt},
      {"equal fit and done: the later one", std::nullopt, {mate("A", "developer"), mate("B", "developer")}, false,
       "B"},
      {"equal fit: fewer done cards", std::nullopt, {mate("A", "developer", 1), mate("B", "developer", 2)}, false,
       "A"},
      {"better fit beats fewer done cards", std::nullopt,
       {mate("A", "developer", 0), mate("B", "developer", 9, "login")}, false, "B"},
  };
  for (const auto& c : cases) {
    types::Card card;
    card.title = "Fix login crash";
    card.assignee = c.assignee;
    const auto got = choose_teammate(card, c.free, c.all_leads);
    std::optional<std::string> id;
    // The result is an index into the free list, not an id; at() throws on a bad index instead of
    // reading past the end.
    if (got) id = c.free.at(*got).id;
    EXPECT_EQ(id, c.want) << c.what;
  }
}

TEST(CardPrompt, Table) {
  auto comment = [](std::string author, std::string text, std::string kind = "comment") {
    types::CardComment c;
    c.author = std::move(author);
    c.text = std::move(text);
    c.kind = std::move(kind);
    return c;
  };
  struct Case {
    const char* what;
    std::string body;
    std::vector<types::CardComment> comments;
    std::string want;
  };
  // Comments by "kelvo" are dropped by author, since that one has the ordinary kind, and memories
  // by kind. When none remain, the "Comments so far" heading goes too. Body and comment texts are
  // trimmed.
  const Case cases[] = {
      {"heading only", "", {}, "Card #7: Fix login"},
      {"blank body", " \n\t ", {}, "Card #7: Fix login"},
      {"owner comment", "  The button does nothing.\n", {comment("you", "Check Safari too")},
       "Card #7: Fix login\n\nThe button does nothing.\n\nComments so far:\n- Owner: Check Safari too"},
      {"notes and memories stay out",
       "",
       {comment("kelvo", "Max took this card."), comment("m1", "remember this", "memory")},
       "Card #7: Fix login"},
      {"teammates by name, unknown ones as Teammate", "",
       {comment("m1", "On it"), comment("gone", "Old note"), comment("you", "Thanks  \n")},
       "Card #7: Fix login\n\nComments so far:\n- Max: On it\n- Teammate: Old note\n- Owner: Thanks"},
  };
  const std::map<std::string, std::string, std::less<>> names{{"m1", "Max"}};
  for (const auto& c : cases) {
    types::Card card;
    card.number = 7;
    card.title = "Fix login";
    card.body = c.body;
    EXPECT_EQ(card_prompt(card, c.comments, names), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::board
