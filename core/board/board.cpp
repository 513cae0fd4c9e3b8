#include "core/board/board.h"

#include "api-types/event.h"
#include "core/events/event_bus.h"
#include "core/sessions/sessions.h"

namespace kelvo::board {

BoardService::BoardService(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<agent::AgentControl> agent)
    : core_(std::move(core)), agent_(std::move(agent)), peers_(std::make_shared<StandInPeers>()) {}

BoardService::~BoardService() = default;

void BoardService::set_peers(std::shared_ptr<BoardPeers> peers) { peers_ = std::move(peers); }

std::shared_ptr<runtime::AsyncMutex> BoardService::roster_lock(std::string_view project_id) {
  return roster_locks_.of(project_id);
}

void BoardService::board_changed(std::string_view project_id) {
  core_->events().publish(types::BoardUpdatedEvent{std::string(project_id)});
}

}  // namespace kelvo::board
