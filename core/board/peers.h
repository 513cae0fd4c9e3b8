// The work the board starts but other services do: dispatching Ready cards
// to teammates, reviewing new cards, mirroring cards onto an external board,
// and the roster a board suggests before the project has a team.
//
// The board calls these and never waits for their outcome; the `_later`
// calls return at once and never fail the caller. `StandInPeers` does
// nothing, has no link and suggests nobody: it stands in for the services
// that are not built yet (and for tests). The core's own peers are
// `service_peers` (board.h): the board's dispatch, review and suggested
// roster, stand-ins for the rest. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/board_link.h"
#include "api-types/teammate.h"
#include "base/result.h"

namespace kelvo::board {

class BoardPeers {
 public:
  virtual ~BoardPeers() = default;
  // A dispatch pass for the project, in the background.
  virtual void dispatch_later(std::string project_id) = 0;
  // A review of the card, in the background.
  virtual void review_card_later(std::string card_id) = 0;
  // Moves the card's ticket on its external board to `status`, with `note`.
  virtual void push_external_later(std::string card_id, std::string status, std::string note) = 0;
  // The project's external board link; nothing when it has none.
  virtual Result<std::optional<types::BoardLink>> board_link(std::string_view project_id) = 0;
  // The roster to offer a project without a team; may read files, so it
  // is awaited (the board's read waits for it).
  virtual boost::asio::awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(
      std::string project_id) = 0;
};

class StandInPeers final : public BoardPeers {
 public:
  void dispatch_later(std::string) override {}
  void review_card_later(std::string) override {}
  void push_external_later(std::string, std::string, std::string) override {}
  Result<std::optional<types::BoardLink>> board_link(std::string_view) override { return std::nullopt; }
  boost::asio::awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(std::string) override {
    co_return std::vector<types::TeamMemberSpec>{};
  }
};

}  // namespace kelvo::board
