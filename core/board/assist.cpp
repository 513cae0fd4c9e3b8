// Card assistance: the lead grills, refines or splits a card.
#include "core/board/board.h"

namespace kelvo::board {

Result<void> BoardService::assist_card(std::string_view, std::string_view) {
  return Error::internal("card assistance is not built yet");
}

}  // namespace kelvo::board
