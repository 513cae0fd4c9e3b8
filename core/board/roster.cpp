// Stand-in until the roster lands.
#include "core/board/board.h"

namespace kelvo::board {

namespace {
Error not_yet() { return Error("not built yet"); }
}  // namespace

awaitable<Result<TeamConfig>> BoardService::team_config(std::string) { co_return not_yet(); }
awaitable<Result<std::vector<types::TeamMemberSpec>>> BoardService::team_specs(std::string) { co_return not_yet(); }
awaitable<Result<void>> BoardService::sync_roster(std::string, std::string) { co_return not_yet(); }
awaitable<Result<void>> BoardService::sync_roster_locked(const std::string&, const std::string&) {
  co_return not_yet();
}
Result<std::vector<types::Teammate>> BoardService::teammates(std::string_view) { return not_yet(); }
Result<types::Teammate> BoardService::teammate(std::string_view) { return not_yet(); }
std::optional<std::string> BoardService::teammate_config_key(std::string_view) { return std::nullopt; }

}  // namespace kelvo::board
