// How a turn ended, told after the fact from its last item, by the rule its
// live end followed.
#include "core/chat/turn_end.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvo::chat {
namespace {

// The third and fourth rows hold the same item and differ only in the stored error, which alone
// decides between failed and stopped. The last row shows that a stored error counts for nothing
// while the last item is the user's.
TEST(StoredTurnEnd, TellsFinishedFailedAndStoppedTurnsAsTheirLiveEndDid) {
  using Kind = TurnEnd::Kind;
  struct Case {
    const char* what;
    types::ChatBody last;
    std::optional<std::string> last_error;
    std::optional<Kind> kind;  // nothing: the turn has not ended
    std::string failure;
  };
  const Case cases[] = {
      {"finished", types::TurnEndBody{false, 10, 0.5, std::nullopt}, std::nullopt, Kind::finished, ""},
      {"failed, the session keeping its error", types::TurnEndBody{true, 10, std::nullopt, "Not logged in"},
       "Not logged in", Kind::failed, "Not logged in"},
      {"failed without a text of its own", types::TurnEndBody{true, 10, std::nullopt, std::nullopt},
       "The agent's turn failed.", Kind::failed, "The agent's turn failed."},
      {"Claude Code interrupted: an error result, the error cleared",
       types::TurnEndBody{true, 10, std::nullopt, std::nullopt}, std::nullopt, Kind::stopped, ""},
      {"Codex killed", types::TurnEndBody{false, std::nullopt, std::nullopt, "Stopped."}, std::nullopt,
       Kind::stopped, ""},
      {"the user's message last", types::UserBody{"Fix it"}, std::nullopt, std::nullopt, ""},
      {"the user's message last, an earlier error kept", types::UserBody{"Fix it"}, "boom", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 7 and the 1000 are arbitrary: the rule reads only the item's body.
    const auto end = stored_turn_end(types::ChatItem{7, 1000, c.last}, c.last_error);
    // An assertion, not an expectation: it leaves the test on a mismatch, so `c.kind` is never
    // dereferenced below while empty.
    ASSERT_EQ(end.has_value(), c.kind.has_value());
    // A turn that has not ended has no kind or failure to compare.
    if (!end) continue;
    EXPECT_EQ(end->kind, *c.kind);
    EXPECT_EQ(end->failure, c.failure);
  }
}

}  // namespace
}  // namespace kelvo::chat
