#include "core/board/board.h"

#include "api-types/event.h"
#include "core/events/event_bus.h"
#include "core/db/db.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"

namespace kelvo::board {

namespace {

class ServicePeers final : public BoardPeers {
 public:
  explicit ServicePeers(std::weak_ptr<BoardService> board) : board_(std::move(board)) {}
  void dispatch_later(std::string project_id) override {
    // Once the service is gone, the request is silently dropped.
    if (auto b = board_.lock()) b->dispatch_later(std::move(project_id));
  }
  void review_card_later(std::string card_id) override {
    if (auto b = board_.lock()) b->review_card_later(std::move(card_id));
  }
  void push_external_later(std::string card_id, std::string status, std::string note) override {
    rest_.push_external_later(std::move(card_id), std::move(status), std::move(note));
  }
  Result<std::optional<types::BoardLink>> board_link(std::string_view project_id) override {
    return rest_.board_link(project_id);
  }
  awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(std::string project_id) override {
    // `b` stays in the coroutine frame, keeping the service alive across the wait below.
    auto b = board_.lock();
    if (!b) co_return std::vector<types::TeamMemberSpec>{};
    co_return co_await b->suggested_roster(std::move(project_id));
  }

 private:
  std::weak_ptr<BoardService> board_;
  StandInPeers rest_;
};

}  // namespace

std::shared_ptr<BoardPeers> service_peers(std::weak_ptr<BoardService> board) {
  return std::make_shared<ServicePeers>(std::move(board));
}

BoardService::BoardService(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
                           std::shared_ptr<agent::AgentControl> agent, std::shared_ptr<chat::Chat> chat,
                           std::shared_ptr<lifecycle::Creation> creation, std::shared_ptr<teams::TeamService> teams,
                           std::shared_ptr<settings::SettingsService> settings)
    : core_(std::move(core)),
      agent_(std::move(agent)),
      chat_(std::move(chat)),
      creation_(std::move(creation)),
      teams_(std::move(teams)),
      settings_(std::move(settings)),
      peers_(std::make_shared<StandInPeers>()),
      tasks_(std::make_unique<runtime::TaskGroup>(rt)) {
  // Reads `core_`, as the parameter `core` was moved from above; `core_` must not be null.
  if (auto table = core_->db().journal("teammate")) teammate_table_ = *table;
}

// Defined here because the header only forward-declares `TaskGroup`, and destroying `tasks_` needs
// the complete type.
BoardService::~BoardService() = default;

// Takes no lock, and `peers()` hands out a plain reference, which a later swap could leave
// dangling.
void BoardService::set_peers(std::shared_ptr<BoardPeers> peers) { peers_ = std::move(peers); }

std::shared_ptr<runtime::AsyncMutex> BoardService::roster_lock(std::string_view project_id) {
  return roster_locks_.of(project_id);
}

void BoardService::board_changed(std::string_view project_id) {
  core_->events().publish(types::BoardUpdatedEvent{std::string(project_id)});
}

}  // namespace kelvo::board
