// Dispatch: Ready cards to free teammates, each in a new card session.
#include "core/board/board.h"

namespace kelvo::board {

void BoardService::dispatch_later(std::string) {}

awaitable<Result<void>> BoardService::dispatch(std::string) {
  co_return Error::internal("dispatch is not built yet");
}

}  // namespace kelvo::board
