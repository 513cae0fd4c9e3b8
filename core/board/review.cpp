// Card review: the team's answer to a new card or an owner comment.
#include "core/board/board.h"

namespace kelvo::board {

void BoardService::review_card_later(std::string) {}

}  // namespace kelvo::board
