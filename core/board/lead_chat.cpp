// The owner's lasting chat with the project's lead teammate.
#include "core/board/board.h"

namespace kelvo::board {

Result<std::optional<std::string>> BoardService::lead_chat(std::string_view) {
  return Error::internal("the lead chat is not built yet");
}

awaitable<Result<std::string>> BoardService::start_lead_chat(std::string, std::string) {
  co_return Error::internal("the lead chat is not built yet");
}

}  // namespace kelvo::board
