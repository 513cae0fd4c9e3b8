// The board watcher: finished turns of card sessions and team leads.
#include "core/board/board.h"

namespace kelvo::board {

void BoardService::start_board_watcher() {}

}  // namespace kelvo::board
