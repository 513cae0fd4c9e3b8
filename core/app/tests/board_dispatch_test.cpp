// Dispatch of Ready cards to teammates and the board watcher's hand-in,
// through the board service on a registered repository whose kelvo.toml
// names a lead (Zoë) and a developer (Max).
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "core/app/tests/fixture.h"
#include "core/app/tests/recording_peers.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/lifecycle/archive.h"
#include "core/teams/team_service.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::sessions::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Comments = std::vector<std::pair<std::string, std::string>>;  // (author, text)

const std::string kTeam =
    "[[team.members]]\nid = \"zoe\"\nname = \"Zo\u00eb\"\nrole = \"lead\"\n"
    "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";

// Holds every io thread of a runtime until it goes: nothing of the core runs
// meanwhile, so a subscriber falls behind whatever the test publishes.
class HeldThreads {
 public:
  explicit HeldThreads(runtime::Runtime& rt) : gate_(open_.get_future().share()) {
    for (unsigned i = 0; i < rt.io_threads(); ++i) {
      boost::asio::post(rt.io(), [this, gate = gate_] {
        ++held_;
        gate.wait();
      });
    }
    // A handler that started holds its thread: once all have started, every
    // thread is held.
    if (!kelvo::testing::eventually([&] { return held_ == rt.io_threads(); })) ADD_FAILURE() << "threads not held";
  }
  ~HeldThreads() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_;
  std::atomic<unsigned> held_{0};
};

class BoardDispatchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    remake_services();
    repo_ = make_repo();
    write_file(repo_ / "kelvo.toml", kTeam);
    pid_ = add(repo_).id;
    board().set_peers(peers_);
    auto synced = run(board().sync_roster(pid_, ""));
    ASSERT_TRUE(synced) << synced.error().message();
    for (const auto& t : mates()) ids_[t.name] = t.id;
    board().start_board_watcher();
  }


  // Where a fixture that needs the services made in another environment
  // makes them again, before anything uses them.
  virtual void remake_services() {}

  board::BoardService& board() { return *app_->board; }

  std::vector<types::Teammate> mates() {
    auto list = board().teammates(pid_);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<types::Teammate>{};
  }
  types::Teammate mate(const std::string& name) {
    for (auto& t : mates())
      if (t.name == name) return t;
    ADD_FAILURE() << "no teammate " << name;
    return {};
  }

  std::string new_card(const std::string& title, const std::string& status = "ready",
                       std::optional<std::string> assignee = std::nullopt) {
    auto c = board().create_card(pid_, {.title = title, .status = status, .assignee = std::move(assignee)}, "you",
                                 "user:7");
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  }
  types::Card card(const std::string& id) {
    auto c = board().card(id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : types::Card{};
  }
  Comments comments(const std::string& card_id) {
    Comments out;
    if (auto list = board().card_comments(card_id)) {
      for (auto& c : *list) out.emplace_back(c.author, c.text);
    }
    return out;
  }

  void dispatch() {
    auto done = run(board().dispatch(pid_));
    ASSERT_TRUE(done) << done.error().message();
  }


  void sql(const std::string& statement, const db::Params& params = {}) {
    auto conn = db_->lock();
    auto done = conn->execute(statement, params);
    EXPECT_TRUE(done) << done.error().message();
  }

  // A card `active` for `name` in a stored chat session whose transcript
  // ends with `reply`; gives (card id, session id).
  std::pair<std::string, std::string> working_card(const std::string& title, const std::string& name,
                                                   const std::string& reply) {
    const std::string card_id = new_card(title, "backlog");
    // Its turn is under way: the session works, as a live one does.
    const std::string session = stored_chat_session(pid_, "running");
    sql("UPDATE session SET teammate_id = ?1, card_id = ?2 WHERE id = ?3",
        {db::Value(ids_[name]), db::Value(card_id), db::Value(session)});
    sql("UPDATE card SET status = 'active', assignee = ?1, session_id = ?2 WHERE id = ?3",
        {db::Value(ids_[name]), db::Value(session), db::Value(card_id)});
    app_->chat->chat_emit(session, {1, 1, types::UserBody{"Card #1"}}, true);
    app_->chat->chat_emit(session, {2, 2, types::TextBody{"Looking", false}}, true);
    app_->chat->chat_emit(session, {3, 3, types::TextBody{reply, false}}, true);
    return {card_id, session};
  }

  // The end of the session's turn as the chat reader stores and tells it.
  void end_turn(const std::string& session, const std::optional<std::string>& failure = std::nullopt) {
    app_->chat->chat_emit(session, {4, 4, types::TurnEndBody{failure.has_value(), 10, std::nullopt, failure}}, true);
    app_->sessions->report(session, sessions::Signal::TurnFinished, failure);
  }
  void finish_turn(const std::string& session) {
    end_turn(session);
    app_->sessions->attention(session, types::AttentionKind::finished, "Finished \u2014 ready for review.");
  }

  // A hand-in sets the card's status, then asks for a dispatch and for the
  // push to the external board: wait for the push, its last step.
  void wait_handed_in(const std::string& card_id) {
    wait_until([&] { return handed_in(card_id); }, "card " + card_id + " handed in");
    EXPECT_EQ(card(card_id).status, "review");
  }

  // Whether the card was handed in: its push to the external board, the
  // hand-in's last step, was asked for.
  bool handed_in(const std::string& card_id) {
    const std::string prefix = card_id + " review ";
    for (const auto& p : peers_->pushed())
      if (p.rfind(prefix, 0) == 0) return true;
    return false;
  }

  fs::path repo_;
  std::string pid_;
  std::map<std::string, std::string> ids_;  // teammate name -> id
  std::shared_ptr<RecordingPeers> peers_ = std::make_shared<RecordingPeers>();
};

TEST_F(BoardDispatchTest, AReadyCardStartsInAnActiveCardSessionOfTheBestFittingTeammate) {
  const std::int64_t cards_before = used_today("session_card");
  const std::int64_t started_before = used_today("card_started");
  const std::string id = new_card("Fix login crash");
  auto events = bus_->subscribe_since(std::nullopt);
  dispatch();

  const types::Card got = card(id);
  EXPECT_EQ(got.status, "active");
  EXPECT_EQ(got.assignee, ids_["Max"]);  // the developer, not the lead
  ASSERT_TRUE(got.session_id);
  EXPECT_FALSE(got.blocked);
  EXPECT_THAT(comments(id), ElementsAre(std::pair<std::string, std::string>("kelvo", "Max took this card.")));
  auto session = app_->sessions->get(*got.session_id);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->title, "#1 Fix login crash");
  EXPECT_EQ(session->mode, types::SessionMode::chat);
  EXPECT_EQ(session->card_id, id);
  EXPECT_EQ(session->teammate_id, ids_["Max"]);
  EXPECT_EQ(mate("Max").state, "working");
  EXPECT_EQ(mate("Zo\u00eb").state, "free");
  EXPECT_EQ(used_today("session_card"), cards_before + 1);
  EXPECT_EQ(used_today("card_started"), started_before + 1);
  EXPECT_THAT(peers_->pushed(), ElementsAre(id + " active Max (" + mate("Max").role_name +
                                            ") is working on this in Kelvo."));
  bool board_updated = false;
  for (;;) {
    auto next = events.receiver.try_recv();
    auto* envelope = std::get_if<events::SharedEnvelope>(&next);
    if (!envelope) break;
    if (auto* b = std::get_if<types::BoardUpdatedEvent>(&(*envelope)->event)) board_updated |= b->project_id == pid_;
  }
  EXPECT_TRUE(board_updated);

  // The card session's agent gets the card as its first message.
  wait_until([&] { return !fake_agent_log("claude", "input").empty(); }, "the card session's first input");
  const auto line = boost::json::parse(fake_agent_log("claude", "input")[0].at("text").as_string());
  EXPECT_EQ(line.at("message").at("content").at(0).at("text").as_string(), "Card #1: Fix login crash");
}

TEST_F(BoardDispatchTest, PinnedCardsWaitForTheirTeammateAndEachTeammateTakesOneCardAPass) {
  const std::string pinned = new_card("Plan the release", "ready", ids_["Zo\u00eb"]);
  const std::string open = new_card("Fix login crash");
  const std::string extra = new_card("Add CSV export");
  const std::string pinned_busy = new_card("Tidy the README", "ready", ids_["Max"]);
  auto events = bus_->subscribe_since(std::nullopt);
  dispatch();
  EXPECT_EQ(card(pinned).assignee, ids_["Zo\u00eb"]);
  EXPECT_EQ(card(pinned).status, "active");
  EXPECT_EQ(card(open).assignee, ids_["Max"]);
  EXPECT_EQ(card(open).status, "active");
  EXPECT_EQ(card(extra).status, "ready");
  EXPECT_TRUE(comments(extra).empty());
  EXPECT_EQ(card(pinned_busy).status, "ready");

  // A pass with every teammate busy changes nothing and says nothing. The
  // two sessions started above go on setting up meanwhile and may speak of
  // themselves; nothing else may be heard.
  const std::set<std::string> started{card(pinned).session_id.value_or(""), card(open).session_id.value_or("")};
  while (std::holds_alternative<events::SharedEnvelope>(events.receiver.try_recv())) {
  }
  dispatch();
  EXPECT_EQ(card(extra).status, "ready");
  for (;;) {
    auto next = events.receiver.try_recv();
    auto* envelope = std::get_if<events::SharedEnvelope>(&next);
    if (!envelope) {
      EXPECT_TRUE(std::holds_alternative<runtime::Empty>(next));
      break;
    }
    const types::Event& event = (*envelope)->event;
    std::string about;
    if (auto* s = std::get_if<types::SessionUpdatedEvent>(&event)) about = s->session.id;
    if (auto* c = std::get_if<types::ChatItemEvent>(&event)) about = c->session_id;
    if (auto* a = std::get_if<types::SessionAttentionEvent>(&event)) about = a->session_id;
    EXPECT_TRUE(started.contains(about)) << (*envelope)->json();
  }
}

TEST_F(BoardDispatchTest, AMirroredCardNeverBypassesPermissions) {
  auto saved = app_->settings->settings();
  saved.permission_mode = "bypassPermissions";
  ASSERT_TRUE(app_->settings->save_settings(saved));
  const std::string mirrored = new_card("Fix login crash");
  const std::string own = new_card("Add CSV export", "ready", ids_["Zo\u00eb"]);
  sql("UPDATE card SET source = 'linear' WHERE id = ?1", {db::Value(mirrored)});
  dispatch();
  auto mode_of = [&](const std::string& card_id) {
    auto s = app_->sessions->get(card(card_id).session_id.value_or(""));
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->permission_mode.value_or("") : "";
  };
  EXPECT_EQ(mode_of(mirrored), "acceptEdits");
  EXPECT_EQ(mode_of(own), "bypassPermissions");  // the user's default
}

TEST_F(BoardDispatchTest, WithoutClaudeOrCodexTheCardGoesBackToBacklogWithTheReason) {
  unsetenv("KELVO_CLAUDE_BIN");
  unsetenv("KELVO_CODEX_BIN");
  setenv("PATH", "/usr/bin:/bin", 1);
  const std::int64_t started_before = used_today("card_started");
  const std::string id = new_card("Fix login crash");
  const std::string second = new_card("Add CSV export");
  dispatch();
  EXPECT_EQ(card(id).status, "backlog");
  EXPECT_FALSE(card(id).session_id);
  // Max took the first and failed, and is out for the pass; Zoë, a lead,
  // takes no unpinned card.
  EXPECT_EQ(card(second).status, "ready");
  EXPECT_THAT(comments(id), ElementsAre(std::pair<std::string, std::string>(
                                "kelvo", "Max couldn't start this card: teammates need Claude Code or Codex installed")));
  EXPECT_TRUE(comments(second).empty());
  EXPECT_EQ(mate("Max").state, "free");
  EXPECT_EQ(used_today("card_started"), started_before);
  EXPECT_TRUE(listed(true).empty());
}

TEST_F(BoardDispatchTest, AFailedCardUpdateLeavesTheNewSessionUntagged) {
  sql("CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON card WHEN NEW.status = 'active' "
      "BEGIN SELECT RAISE(ABORT, 'card refused'); END");
  const std::string id = new_card("Fix login crash");
  dispatch();
  const types::Card got = card(id);
  EXPECT_EQ(got.status, "backlog");
  EXPECT_FALSE(got.session_id);
  const Comments said = comments(id);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, "kelvo");
  EXPECT_THAT(said[0].second, HasSubstr("Max couldn't start this card: "));
  EXPECT_THAT(said[0].second, HasSubstr("card refused"));
  // The session was made before the failure and stays, but is no card
  // session: Max is free and the watcher would leave it alone.
  const auto sessions = listed(true);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.front().title, "#1 Fix login crash");
  EXPECT_FALSE(sessions.front().card_id);
  EXPECT_FALSE(sessions.front().teammate_id);
  EXPECT_FALSE(board().session_card(sessions.front().id));
  EXPECT_EQ(mate("Max").state, "free");
}

TEST_F(BoardDispatchTest, AFinishedTurnHandsTheCardInWithTheTrimmedReply) {
  struct Case {
    const char* what;
    std::string reply;
    bool reply_comment;
  };
  const Case cases[] = {
      {"a reply", "  Done: fixed it  ", true},
      {"a blank reply", " \n  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [id, session] = working_card("Fix login crash", "Max", c.reply);
    EXPECT_EQ(mate("Max").state, "working");
    const std::size_t dispatched = peers_->dispatched().size();
    finish_turn(session);
    wait_handed_in(id);
    const types::Card got = card(id);
    EXPECT_EQ(got.assignee, ids_["Max"]);
    EXPECT_EQ(got.session_id, session);
    const std::pair<std::string, std::string> handed{"kelvo", "Max finished a turn; it's ready for you to review."};
    if (c.reply_comment) {
      EXPECT_THAT(comments(id), ElementsAre(std::pair<std::string, std::string>(ids_["Max"], "Done: fixed it"), handed));
    } else {
      EXPECT_THAT(comments(id), ElementsAre(handed));
    }
    EXPECT_EQ(mate("Max").state, "free");
    EXPECT_EQ(peers_->dispatched().size(), dispatched + 1);
    EXPECT_EQ(peers_->dispatched().back(), pid_);
    EXPECT_EQ(peers_->pushed().back(), id + " review Max finished a turn on this; it's waiting for review in Kelvo.");
  }
}

TEST_F(BoardDispatchTest, TurnsOfBlockedMovedOrOtherCardsChangeNothing) {
  auto [blocked, blocked_session] = working_card("Fix login crash", "Max", "Which browser?");
  sql("UPDATE card SET blocked = 'Which browser?' WHERE id = ?1", {db::Value(blocked)});
  auto [moved, moved_session] = working_card("Add CSV export", "Zo\u00eb", "Done");
  sql("UPDATE card SET status = 'backlog' WHERE id = ?1", {db::Value(moved)});
  const std::string plain = stored_chat_session(pid_, "idle");
  finish_turn(blocked_session);
  finish_turn(moved_session);
  finish_turn(plain);
  app_->sessions->attention(blocked_session, types::AttentionKind::needs_input, "?");
  // Each turn settles on a timer of its own, started in the order of the
  // events: once a later card is handed in and no timer is left, the
  // earlier turns were looked at.
  auto [later, later_session] = working_card("Tidy the README", "Max", "Tidied");
  finish_turn(later_session);
  wait_handed_in(later);
  wait_until([&] { return board().tasks().running() == 1; }, "every turn looked at");
  EXPECT_EQ(card(blocked).status, "active");
  EXPECT_TRUE(comments(blocked).empty());
  EXPECT_EQ(card(moved).status, "backlog");
  EXPECT_TRUE(comments(moved).empty());
  EXPECT_EQ(peers_->dispatched().size(), 1u);
}

TEST_F(BoardDispatchTest, AfterFallingBehindTheBusTheNextFinishedTurnIsStillHandedIn) {
  // The watcher waits after this turn; the bus overflows its subscription
  // meanwhile, so its next read reports the lag.
  finish_turn(stored_chat_session(pid_, "idle"));
  for (std::size_t i = 0; i < events::EventBus::kChannelCapacity + 100; ++i) {
    bus_->publish(types::BoardUpdatedEvent{"elsewhere"});
  }
  auto [id, session] = working_card("Fix login crash", "Max", "Done: fixed it");
  finish_turn(session);
  wait_handed_in(id);
  EXPECT_EQ(comments(id).front(), (std::pair<std::string, std::string>(ids_["Max"], "Done: fixed it")));
}

// A core stopped before it looked at turns that had ended (killed within
// their settle): the next core's watcher finds them in the cards. A finished
// turn is handed in once, a failed one waits for the owner with its text,
// and so does one cut off under way; a card already waiting on the owner
// and a session still being set up are left as they are.
TEST_F(BoardDispatchTest, TurnsThatEndedBeforeARestartAreLookedAtByTheNextWatcher) {
  auto [handed, handed_session] = working_card("Fix login crash", "Max", "  Done: fixed it  ");
  auto [failed, failed_session] = working_card("Add CSV export", "Max", "Trying");
  auto [busy, busy_session] = working_card("Tidy the README", "Zo\u00eb", "Working on it");
  auto [asked, asked_session] = working_card("Port the API", "Zo\u00eb", "Which version?");
  sql("UPDATE card SET blocked = 'Which version?' WHERE id = ?1", {db::Value(asked)});
  const std::string unset = new_card("Plan the release", "backlog");
  const std::string unset_session = stored_chat_session(pid_, "setting_up");
  sql("UPDATE card SET status = 'active', assignee = ?1, session_id = ?2 WHERE id = ?3",
      {db::Value(ids_["Max"]), db::Value(unset_session), db::Value(unset)});
  sql("UPDATE session SET teammate_id = ?1, card_id = ?2 WHERE id = ?3",
      {db::Value(ids_["Max"]), db::Value(unset), db::Value(unset_session)});

  // The watcher, and any turn it was settling, end here as in a kill; the
  // next core finds the session it ran no longer running.
  board().tasks().cancel_all();
  wait_until([&] { return board().tasks().running() == 0; }, "the watcher to end");
  sql("UPDATE session SET status = 'idle' WHERE id = ?1", {db::Value(busy_session)});
  finish_turn(handed_session);
  end_turn(failed_session, "Not logged in \u00b7 Please run /login");
  app_->sessions->attention(failed_session, types::AttentionKind::error, "Not logged in \u00b7 Please run /login");
  end_turn(asked_session);
  app_->sessions->attention(asked_session, types::AttentionKind::finished, "Finished \u2014 ready for review.");

  auto next = make();
  next->board->set_peers(peers_);
  next->board->start_board_watcher();
  wait_handed_in(handed);
  wait_until([&] { return card(failed).blocked.has_value(); }, "the failed turn to wait for the owner");
  EXPECT_THAT(comments(handed),
              ElementsAre(std::pair<std::string, std::string>(ids_["Max"], "Done: fixed it"),
                          std::pair<std::string, std::string>("kelvo", "Max finished a turn; it's ready for you to "
                                                                       "review.")));
  EXPECT_EQ(card(failed).status, "active");
  EXPECT_EQ(card(failed).blocked, "Not logged in \u00b7 Please run /login");
  EXPECT_THAT(comments(failed), ElementsAre(std::pair<std::string, std::string>(
                                    ids_["Max"], "Not logged in \u00b7 Please run /login")));
  // A turn under way when the core went down has no process left to end
  // it: it waits for the owner as a failed one.
  wait_until([&] { return card(busy).blocked.has_value(); }, "the cut-off turn to wait for the owner");
  const std::string restarted = "Kelvo was restarted while the agent was working on this card. Comment to have it carry on.";
  EXPECT_EQ(card(busy).status, "active");
  EXPECT_EQ(card(busy).blocked, restarted);
  EXPECT_THAT(comments(busy), ElementsAre(std::pair<std::string, std::string>(ids_["Zo\u00eb"], restarted)));
  for (const auto& id : {asked, unset}) {
    EXPECT_EQ(card(id).status, "active") << id;
    EXPECT_TRUE(comments(id).empty()) << id;
  }
  EXPECT_EQ(card(asked).blocked, "Which version?");
  EXPECT_EQ(peers_->dispatched(), std::vector<std::string>{pid_});

  next->board->tasks().close();
  next->board->tasks().cancel_all();
  next->board->tasks().wait_blocking();
}

// More finished turns than the watcher's subscription holds arrive while it
// cannot run: those pushed out of its reach are found in the cards, those
// after them settle each on its own; every card is handed in, once.
TEST_F(BoardDispatchTest, ABurstOfFinishedTurnsIsHandedInWhateverTheWatcherDropped) {
  constexpr int kCards = 24;
  std::vector<std::pair<std::string, std::string>> working;
  for (int i = 0; i < kCards; ++i) {
    working.push_back(working_card("Card " + std::to_string(i), i % 2 ? "Max" : "Zo\u00eb", "Done " + std::to_string(i)));
  }
  const std::string other = stored_chat_session(pid_, "idle");
  {
    HeldThreads held(rt_);
    for (int i = 0; i < kCards / 2; ++i) finish_turn(working[i].second);
    for (std::size_t i = 0; i < events::EventBus::kChannelCapacity + 100; ++i) {
      bus_->publish(types::SessionAttentionEvent{other, "t", "?", types::AttentionKind::needs_input});
    }
    for (int i = kCards / 2; i < kCards; ++i) finish_turn(working[i].second);
  }
  wait_until(
      [&] {
        return std::all_of(working.begin(), working.end(), [&](const auto& w) { return handed_in(w.first); });
      },
      "every card handed in");
  for (int i = 0; i < kCards; ++i) {
    const auto& [id, session] = working[i];
    EXPECT_EQ(card(id).status, "review") << i;
    const std::string name = i % 2 ? "Max" : "Zo\u00eb";
    EXPECT_THAT(comments(id),
                ElementsAre(std::pair<std::string, std::string>(ids_[name], "Done " + std::to_string(i)),
                            std::pair<std::string, std::string>("kelvo", name + " finished a turn; it's ready for "
                                                                                "you to review.")))
        << i;
  }
  EXPECT_EQ(peers_->dispatched().size(), static_cast<std::size_t>(kCards));
}

// Archiving the session of an active card leaves nobody working on it: the
// card goes back to Backlog with a note and its teammate is free for the next
// one. A card that is no longer active keeps its column.
TEST_F(BoardDispatchTest, ArchivingTheSessionOfAnActiveCardGivesTheCardBack) {
  auto [working, working_session] = working_card("Fix login crash", "Max", "Trying");
  auto [asked, asked_session] = working_card("Port the API", "Zo\u00eb", "Which version?");
  sql("UPDATE card SET blocked = 'Which version?' WHERE id = ?1", {db::Value(asked)});
  auto [reviewed, reviewed_session] = working_card("Add CSV export", "Max", "Done");
  sql("UPDATE card SET status = 'review' WHERE id = ?1", {db::Value(reviewed)});
  EXPECT_EQ(mate("Max").state, "working");
  EXPECT_EQ(mate("Zo\u00eb").state, "needs_you");

  for (const auto& session : {working_session, asked_session, reviewed_session}) {
    auto archived = run(app_->archiver->archive(session, true, false));
    ASSERT_TRUE(archived) << archived.error().message();
  }
  const std::pair<std::string, std::string> note{
      "kelvo", "This card's session was archived, so nobody is working on it; it's back in Backlog."};
  for (const auto& [id, session, name] : {std::tuple{working, working_session, "Max"},
                                          std::tuple{asked, asked_session, "Zo\u00eb"}}) {
    const types::Card got = card(id);
    EXPECT_EQ(got.status, "backlog") << id;
    EXPECT_EQ(got.blocked, std::nullopt) << id;
    EXPECT_EQ(got.session_id, session) << id;
    EXPECT_EQ(got.assignee, ids_[name]) << id;
    EXPECT_THAT(comments(id), ElementsAre(note)) << id;
    EXPECT_EQ(mate(name).state, "free") << name;
  }
  EXPECT_EQ(card(reviewed).status, "review");
  EXPECT_TRUE(comments(reviewed).empty());
  EXPECT_EQ(peers_->dispatched(), (std::vector<std::string>{pid_, pid_}));
}

// A board whose git, once armed, stops at its first command holding
// `held_at()` until the test lets it go.
class HeldGitTest : public BoardDispatchTest {
 protected:
  virtual const char* held_at() const = 0;

  void remake_services() override {
    // The git program is read when the services are made.
    hold_ = tmp_.path() / "hold";
    fs::create_directories(hold_);
    ASSERT_EQ(::mkfifo((hold_ / "gate").c_str(), 0600), 0);
    setenv("KELVO_GIT", (fs::path(KELVO_TEST_FIXTURES) / "fake-git" / "git-hold").c_str(), 1);
    setenv("FAKE_GIT_HOLD_DIR", hold_.c_str(), 1);
    setenv("FAKE_GIT_HOLD_MATCH", held_at(), 1);
    app_ = make(hook_command());
    app_->sessions->set_port(1);
  }

  void TearDown() override {
    // A git still held fails, so that nothing waits on the test any more.
    std::error_code ec;
    if (!released_ && !fs::remove(hold_ / "armed", ec) && fs::exists(hold_ / "reached")) {
      std::ofstream(hold_ / "gate").close();
    }
    if (held_.valid()) held_.wait();
    unsetenv("FAKE_GIT_HOLD_DIR");
    unsetenv("FAKE_GIT_HOLD_MATCH");
    BoardDispatchTest::TearDown();
  }

  // Arms the hold, runs `work` on a thread of its own and waits until its
  // git stopped (`what`, for the failure).
  void hold(std::function<Result<void>()> work, const char* what) {
    std::ofstream(hold_ / "armed").close();
    held_ = std::async(std::launch::async, std::move(work));
    wait_until([&] { return fs::exists(hold_ / "reached"); }, what);
  }
  // Lets the held git go; gives what the work came to.
  Result<void> let_go() {
    released_ = true;
    std::ofstream(hold_ / "gate") << "go\n";
    return held_.get();
  }

  fs::path hold_;
  bool released_ = false;
  std::future<Result<void>> held_;
};

// A board whose project removal stops in its first look at a session's
// worktree (`git status`), once armed, until the test lets it go: the
// removal has read the project's live sessions and not yet taken the
// project off the list.
class HeldRemovalTest : public HeldGitTest {
 protected:
  const char* held_at() const override { return "status --porcelain"; }

  // Max works on a card in a session of a real worktree, dirty or clean,
  // and a Ready card pinned to Zoë, who is free, waits for a pass; then
  // the project's removal starts (sessions archived, changes kept) and
  // stops in its look at that worktree. Gives the Ready card's id.
  std::string removal_held(bool dirty) {
    const fs::path worktree = tmp_.path() / "max-worktree";
    sh(repo_, "git worktree add -q -b max-work '" + worktree.string() + "'");
    if (dirty) write_file(worktree / "notes.txt", "unsaved\n");
    auto [working, session] = working_card("Fix login crash", "Max", "Trying");
    sql("UPDATE session SET worktree_path = ?1 WHERE id = ?2", {db::Value(worktree.string()), db::Value(session)});
    working_ = working;
    const std::string waiting = new_card("Plan the release", "ready", ids_["Zo\u00eb"]);

    hold([this] { return run(app_->projects->remove_project(pid_, true, false)); },
         "the removal's look at the worktree");
    return waiting;
  }
  Result<void> let_removal_go() { return let_go(); }
  // The project's sessions that are not archived.
  std::vector<std::string> live_sessions() {
    std::vector<std::string> ids;
    for (const auto& s : listed(false)) {
      if (s.project_id == pid_) ids.push_back(s.id);
    }
    return ids;
  }

  std::string working_;  // the card Max works on
};

// A pass asked for while the project is being removed (by the archive of a
// card's session, or a finished turn) starts nothing in it, and once it is
// removed no pass touches its cards: the Ready card stays as it was.
TEST_F(HeldRemovalTest, NoCardStartsInAProjectBeingRemoved) {
  const std::string waiting = removal_held(false);
  dispatch();
  EXPECT_EQ(card(waiting).status, "ready");
  EXPECT_EQ(live_sessions().size(), 1u) << "a session started in the project being removed";

  auto removed = let_removal_go();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(live_sessions().empty()) << "a session stayed live under the removed project";
  EXPECT_EQ(card(working_).status, "backlog");
  dispatch();
  const types::Card after = card(waiting);
  EXPECT_EQ(after.status, "ready");
  EXPECT_FALSE(after.session_id);
  EXPECT_TRUE(comments(waiting).empty());
}

// A removal that gives up (a worktree with changes) leaves the project on
// the list: the pass it held off is asked for again, and takes the card.
TEST_F(HeldRemovalTest, APassHeldOffByARemovalThatGivesUpIsAskedForAgain) {
  const std::string waiting = removal_held(true);
  dispatch();
  EXPECT_EQ(card(waiting).status, "ready");
  const std::size_t asked = peers_->dispatched().size();

  auto refused = let_removal_go();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Uncommitted changes in: t. Discard them to remove the project.");
  const std::vector<std::string> dispatched = peers_->dispatched();
  EXPECT_EQ(std::vector<std::string>(dispatched.begin() + static_cast<std::ptrdiff_t>(asked), dispatched.end()),
            std::vector<std::string>{pid_});
  dispatch();
  EXPECT_EQ(card(waiting).status, "active");
  EXPECT_EQ(card(working_).status, "active");
}

// A pass that stops in the making of a card's session (its look for the
// branch name, before the session is stored and the card claimed), once
// armed, until the test lets it go: it has read the roster and chosen the
// teammate, and not yet given the card.
class HeldStartTest : public HeldGitTest {
 protected:
  const char* held_at() const override { return "show-ref --verify"; }

  void pass_held() { hold([this] { return run(board().dispatch(pid_)); }, "the card session's branch look"); }
  Result<void> let_pass_go() { return let_go(); }
};

// Max, chosen for the card, is removed while its session is being made:
// the card is not given to a teammate off the roster; it stays Ready for
// whoever is left, and the session made for it is archived.
TEST_F(HeldStartTest, ATeammateRemovedWhileItsCardStartsIsNotGivenTheCard) {
  const std::string id = new_card("Fix login crash");
  pass_held();
  auto removed = run(board().remove_teammate(ids_["Max"], ""));
  ASSERT_TRUE(removed) << removed.error().message();
  auto passed = let_pass_go();
  ASSERT_TRUE(passed) << passed.error().message();

  const types::Card after = card(id);
  EXPECT_EQ(after.status, "ready");
  EXPECT_FALSE(after.assignee);
  EXPECT_FALSE(after.session_id);
  EXPECT_TRUE(comments(id).empty());
  ASSERT_EQ(mates().size(), 1u);
  EXPECT_EQ(mates()[0].name, "Zo\u00eb");
  for (const auto& s : listed(false)) EXPECT_NE(s.project_id, pid_) << "a session stayed live for the card";
}

// A removal that looked at Max while he was free, then waited for the
// roster, meets him working on a card a pass gave him meanwhile: refused,
// and kelvo.toml and the roster are as they were.
TEST_F(BoardDispatchTest, ARemovalWaitingForTheRosterRefusesATeammateGivenACardMeanwhile) {
  const std::string id = new_card("Fix login crash");
  const auto roster = board().roster_lock(pid_);
  auto held = roster->try_lock();
  ASSERT_TRUE(held.owns_lock());
  const long handles = roster.use_count();
  auto removal = std::async(std::launch::async, [this] { return run(board().remove_teammate(ids_["Max"], "")); });
  // The removal holds the roster's lock (waiting for it) once its own look
  // at the teammate is over.
  wait_until([&] { return roster.use_count() > handles; }, "the removal to wait for the roster");
  dispatch();
  ASSERT_EQ(card(id).status, "active");
  ASSERT_EQ(card(id).assignee, ids_["Max"]);
  held.unlock();

  auto removed = removal.get();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Max is working on a card; move it back to Ready or approve it first");
  EXPECT_EQ(read_file(repo_ / "kelvo.toml"), kTeam);
  EXPECT_EQ(mate("Max").state, "working");
  EXPECT_EQ(mates().size(), 2u);
}

TEST_F(BoardDispatchTest, ACancelOfTheGroupEndsTheWatcher) {
  ASSERT_EQ(board().tasks().running(), 1u);
  board().tasks().cancel_all();
  wait_until([&] { return board().tasks().running() == 0; }, "the watcher to end");
}

TEST_F(BoardDispatchTest, TheLeadsReplyToTheUserGoesToTheTeamFeedOnce) {
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES ('01TEAM', 'user:7', ?1, 'T', 'G', 'feature-squad', 1)",
        {db::Value(pid_)}));
  }
  const std::string lead = stored_team_member(pid_, "01TEAM", "lead", 1);
  const std::string dev = stored_team_member(pid_, "01TEAM", "developer", 2);
  auto& teams = *app_->teams;
  teams.post_team_message("01TEAM", "you", std::nullopt, "Ship it", "goal");
  for (const auto& s : {lead, dev}) {
    app_->chat->chat_emit(s, {1, 1, types::TextBody{"  Hello from " + s + "\n", false}}, true);
    app_->chat->chat_emit(s, {2, 2, types::TextBody{"  ", false}}, true);
  }
  auto feed = [&] {
    std::vector<std::string> out;
    if (auto list = teams.team_messages("01TEAM")) {
      for (auto& m : *list) out.push_back(m.from + "->" + m.to.value_or("") + " " + m.kind + " " + m.text);
    }
    return out;
  };
  // Only the goal from the user: nothing to answer.
  finish_turn(lead);
  teams.post_team_message("01TEAM", "you", std::string_view("lead"), "How is it going?", "note");
  finish_turn(dev);
  finish_turn(lead);
  wait_until([&] { return feed().size() == 3; }, "the lead's reply");
  // Answered already: a second turn posts nothing.
  finish_turn(lead);
  auto [id, session] = working_card("Fix login crash", "Max", "Done");
  finish_turn(session);
  wait_handed_in(id);
  wait_until([&] { return board().tasks().running() == 1; }, "every turn looked at");
  EXPECT_THAT(feed(), ElementsAre("you-> goal Ship it", "you->lead note How is it going?",
                                  "lead->you reply   Hello from " + lead + "\n"));
}

}  // namespace
}  // namespace kelvo::sessions::testing
