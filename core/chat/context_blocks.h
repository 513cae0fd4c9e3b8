// The two blocks of a chat agent's context that depend on the session's
// place in its project's team and board: the team block (a member of a team
// of sessions) and the board block (the project's lead chat, or a session
// working a card for a teammate).
//
// The chat service does not know teams or the board itself: it asks a
// `PlaceLookup`, which those services supply. Until they do, `NoPlace`
// finds nothing and both blocks are empty. No lookup has an error result
// here: what cannot be found leaves its part out, as each function says.
//
// Pure text assembly over the lookups; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/board.h"
#include "api-types/session.h"
#include "api-types/team.h"
#include "api-types/teammate.h"

namespace kelvo::chat {

// The card a session works on, with the teammate it works it for.
struct CardWork {
  types::Card card;
  types::Teammate teammate;
};

class PlaceLookup {
 public:
  virtual ~PlaceLookup() = default;
  // The team of that id; nothing when it cannot be loaded.
  virtual std::optional<types::Team> team(std::string_view team_id) = 0;
  // Every role a member can play, in catalogue order.
  virtual std::vector<types::RoleTemplate> role_templates() = 0;
  // The lead teammate of the session, when it is its project's lead chat.
  virtual std::optional<types::Teammate> session_lead(std::string_view session_id) = 0;
  // The project's teammates, lead first; nothing when they cannot be read.
  virtual std::optional<std::vector<types::Teammate>> teammates(std::string_view project_id) = 0;
  // The card the session works on for a teammate.
  virtual std::optional<CardWork> session_card(std::string_view session_id) = 0;
};

// Finds nothing: sessions outside any team or board.
class NoPlace final : public PlaceLookup {
 public:
  std::optional<types::Team> team(std::string_view) override { return std::nullopt; }
  std::vector<types::RoleTemplate> role_templates() override { return {}; }
  std::optional<types::Teammate> session_lead(std::string_view) override { return std::nullopt; }
  std::optional<std::vector<types::Teammate>> teammates(std::string_view) override { return std::nullopt; }
  std::optional<CardWork> session_card(std::string_view) override { return std::nullopt; }
};

// The branch of another session by its id; nothing when it cannot be loaded.
using BranchOf = std::function<std::optional<std::string>(std::string_view session_id)>;

// "## Your team" and "## Team tools", for a session with a team and a role
// whose team loads; empty otherwise.
std::string team_block(const types::Session& session, PlaceLookup& place, const BranchOf& branch_of);

// "## You" of a lead chat or of a card session (the lead wins), with the
// board tools; empty when the session is neither.
std::string board_block(const types::Session& session, PlaceLookup& place);

}  // namespace kelvo::chat
