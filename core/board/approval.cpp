// Approving a card in review.
#include "core/board/board.h"

namespace kelvo::board {

awaitable<Result<types::Card>> BoardService::approve_card(std::string) {
  co_return Error::internal("approval is not built yet");
}

}  // namespace kelvo::board
