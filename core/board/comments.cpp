// The owner's comments on a card.
#include "core/board/board.h"

namespace kelvo::board {

awaitable<Result<types::CardComment>> BoardService::post_card_comment(std::string, types::PostComment) {
  co_return Error::internal("owner comments are not built yet");
}

}  // namespace kelvo::board
