// The three board operations the agent tools call: handing a card in for
// review, putting an open question to the owner, and the board listing the
// lead reads. They only change or read cards; comments, events, dispatch
// and the answer to the agent are the calling tool's.
//
// Each update is one statement under one hold of the database lock; an id
// that matches no card changes nothing and succeeds. Any thread.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "api-types/board.h"
#include "api-types/teammate.h"
#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::board {

// Status `review`, no open question, at the bottom of the project's review
// column (archived cards counted, 1 when empty), computed in the statement.
Result<void> set_card_review(const db::Db& db, std::string_view card_id, std::string_view project_id);

// The card's open question is `question` (replacing an earlier one).
Result<void> set_card_blocked(const db::Db& db, std::string_view question, std::string_view card_id);

// One item per card not `done`, in the given order: `assignee` (the
// teammate's name, or "anyone"), `description` (the body's first 400
// characters), `number`, `status`, `title`, `waiting_for_owner` (the open
// question or null), keys in that order.
boost::json::array board_list_items(const std::vector<types::Card>& cards,
                                    const std::vector<types::Teammate>& teammates);

}  // namespace kelvo::board
