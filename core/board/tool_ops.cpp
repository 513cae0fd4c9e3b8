/*
 * Changes cards by direct SQL and turns card records into the JSON listing. Both updates follow
 * the same path: take the database lock, run one UPDATE stamped with the current time, and pass on
 * an error from either step. The listing touches no database and works only on the cards and
 * teammates it is given.
 */
#include "core/board/tool_ops.h"

#include <boost/json/object.hpp>

#include "base/unicode.h"
#include "core/time/clock.h"

namespace kelvo::board {

namespace {
constexpr std::size_t kDescriptionChars = 400;
}  // namespace

// The card is found by its id alone; project_id only selects the review column whose bottom is
// computed, so it must be the card's own project.
Result<void> set_card_review(const db::Db& db, std::string_view card_id, std::string_view project_id) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // The bottom is computed in the statement itself, so two submissions at
  // once never share a position. Archived cards count: their positions are
  // never reused.
  auto updated = conn->execute(
      "UPDATE card SET status = 'review', blocked = NULL, updated_at = ?1, "
      "position = (SELECT COALESCE(MAX(position), 0) + 1 FROM card WHERE project_id = ?2 AND status = 'review') "
      "WHERE id = ?3",
      {db::Value(now_ms()), db::Value(project_id), db::Value(card_id)});
  if (!updated) return std::move(updated).error();
  return {};
}

// Status and position are left out of the UPDATE, so the card keeps its place in its column while
// it waits.
Result<void> set_card_blocked(const db::Db& db, std::string_view question, std::string_view card_id) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto updated = conn->execute("UPDATE card SET blocked = ?1, updated_at = ?2 WHERE id = ?3",
                               {db::Value(question), db::Value(now_ms()), db::Value(card_id)});
  if (!updated) return std::move(updated).error();
  return {};
}

boost::json::array board_list_items(const std::vector<types::Card>& cards,
                                    const std::vector<types::Teammate>& teammates) {
  boost::json::array items;
  for (const auto& card : cards) {
    if (card.status == "done") continue;
    // Stays in place when the card has no assignee or its id matches no teammate.
    std::string_view assignee = "anyone";
    if (card.assignee) {
      for (const auto& mate : teammates) {
        if (mate.id == *card.assignee) {
          assignee = mate.name;
          break;
        }
      }
    }
    // The object keeps its keys in insertion order, so the order of these assignments is the order
    // in the output.
    boost::json::object item;
    item["assignee"] = assignee;
    item["description"] = first_chars(card.body, kDescriptionChars);
    item["number"] = card.number;
    item["status"] = card.status;
    item["title"] = card.title;
    if (card.blocked)
      item["waiting_for_owner"] = *card.blocked;
    else
      item["waiting_for_owner"] = nullptr;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvo::board
