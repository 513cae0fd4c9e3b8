// The board tools through the tool dispatcher, called with a session's hook
// token as an agent calls them: which session gets which set, what a
// teammate's card tools leave on the card, its notes, and the lead's cards.
#include <map>
#include <thread>
#include <variant>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/app/tests/recording_peers.h"
#include "core/board/board.h"

namespace kelvo::sessions::testing {
namespace {

namespace json = boost::json;

// Sets up one project with a developer, Max, and a lead, Zoë, and three stored sessions that
// differ only in their links: one is tied to Max and to card #1, one to Zoë without a card, and
// one to nobody. Those links decide which tools a call may use. Tests call tools through the
// dispatcher, then check the answer text against the rows, bus events and peer calls it left
// behind.
class ToolsBoardTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    peers_ = std::make_shared<RecordingPeers>();
    board().set_peers(peers_);
    project_ = add(make_repo()).id;
    {
      auto conn = db_->lock();
      // The project's owner differs from the one card_in gives its cards, so a test can tell
      // whether a new card took its owner from the project or from another card.
      ASSERT_TRUE(conn->execute("UPDATE project SET owner_ref = 'user:owner' WHERE id = ?1", {db::Value(project_)}));
    }
    // Max is created before Zoë, yet the refusals below name the team as "Zoë, Max": the lead
    // comes first there, whatever the creation order.
    add_teammate("max", "Max", "developer", 1);
    add_teammate("zoe", "Zoë", "lead", 2);
    card_ = card_in("Fix login", "active", "max");
    card_session_ = stored_chat_session(project_, "running");
    lead_session_ = stored_chat_session(project_, "idle");
    plain_session_ = stored_chat_session(project_, "idle");
    auto conn = db_->lock();
    // Card and session point at each other, so both rows are written: the session names its card
    // and teammate, and the card names its session.
    ASSERT_TRUE(conn->execute("UPDATE session SET card_id = ?1, teammate_id = 'max' WHERE id = ?2",
                              {db::Value(card_.id), db::Value(card_session_)}));
    ASSERT_TRUE(conn->execute("UPDATE card SET session_id = ?1 WHERE id = ?2",
                              {db::Value(card_session_), db::Value(card_.id)}));
    ASSERT_TRUE(
        conn->execute("UPDATE session SET teammate_id = 'zoe' WHERE id = ?1", {db::Value(lead_session_)}));
    // Drops what the setup itself made the peers record, so that a test sees just the calls its
    // own tools caused.
    peers_->take();
  }

  board::BoardService& board() { return *app_->board; }

  void add_teammate(const std::string& id, const std::string& name, const std::string& role, int created_at) {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO teammate(id, owner_ref, project_id, name, role, color, strengths, created_at) "
        "VALUES (?1, '', ?2, ?3, ?4, 1, '', ?5)",
        {db::Value(id), db::Value(project_), db::Value(name), db::Value(role), db::Value(created_at)}));
  }

  // A card of the project with `status` and `assignee` written into its row.
  types::Card card_in(const std::string& title, const std::string& status,
                      std::optional<std::string> assignee = std::nullopt) {
    // The card goes through the service so that it gets a number and a position like a real one.
    // The first card of the project is #1, made in SetUp, so cards made in a test start at #2.
    auto made = board().create_card(project_, {.title = title, .body = "Body of " + title}, "you", "user:card");
    EXPECT_TRUE(made) << made.error().message();
    {
      auto conn = db_->lock();
      // Writing the row directly puts the card in a column without going through the service's own
      // moves. A missing assignee is stored as NULL, meaning anyone.
      EXPECT_TRUE(conn->execute("UPDATE card SET status = ?1, assignee = ?2 WHERE id = ?3",
                                {db::Value(status), db::Value(assignee), db::Value(made->id)}));
    }
    // Read again, because the card returned by the creation still has the status and assignee from
    // before the update.
    return board().card(made->id).value();
  }

  Result<std::string> call(const std::string& session, const std::string& name, const std::string& args = "{}") {
    // A stored session's hook token is its id with "tok-" in front, and it is the token that tells
    // the dispatcher who is calling.
    return run(app_->tools->call_tool("tok-" + session, name, json::parse(args)));
  }

  std::string answer(const std::string& session, const std::string& name, const std::string& args = "{}") {
    auto r = call(session, name, args);
    // A failed call is recorded but doesn't stop the test; the empty string returned then fails
    // the caller's comparison too.
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : std::string();
  }

  std::string text(const std::string& sql, const std::string& arg) {
    auto conn = db_->lock();
    auto v = conn->query_row(sql, {db::Value(arg)}, [](const db::Row& r) { return r.text(0); });
    return v && *v ? **v : "<none>";
  }

  // "author kind text" of the card's comments in the order written.
  std::vector<std::string> comments(const std::string& card_id) {
    auto conn = db_->lock();
    auto rows = conn->query("SELECT author || ' ' || kind || ' ' || text FROM card_comment WHERE card_id = ?1 "
                            "ORDER BY rowid",
                            {db::Value(card_id)}, [](const db::Row& r) { return r.text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }

  // The number of the last event published so far. Passing it to events_since replays what came
  // later, so take it before the calls under test.
  std::uint64_t mark() { return bus_->subscribe_since(std::nullopt).next_seq - 1; }
  template <class E>
  std::vector<E> events_since(std::uint64_t since) {
    std::vector<E> out;
    for (const auto& e : bus_->subscribe_since(since).replay)
      if (const auto* ev = e.whole() ? std::get_if<E>(&e.whole()->event) : nullptr) out.push_back(*ev);
    return out;
  }

  std::shared_ptr<RecordingPeers> peers_;
  std::string project_;
  types::Card card_;
  std::string card_session_, lead_session_, plain_session_;
};

TEST_F(ToolsBoardTest, EachKindOfSessionHasItsOwnSetAndRefusals) {
  struct Case {
    std::string session;
    const char* name;
    const char* args;
    const char* error;
  };
  const std::string card = card_session_, lead = lead_session_, plain = plain_session_;
  // The cases pin how arguments are read. A value of the wrong type counts as missing, so a
  // question of 5 is empty and an array has no fields. White space alone is blank, including the
  // wide space U+3000. A card number must be a JSON integer that fits: 1.5, "1" and
  // 18446744073709551615 are refused. Status is compared with its case, so "Done" fails, while "
  // bob " is trimmed before it is looked up and quoted.
  const std::vector<Case> cases = {
      {plain, "card_submit", R"({"summary":"done"})", "this session isn't working on a board card"},
      {plain, "board_list", "{}", "this session isn't working on a board card"},
      {plain, "remember", R"({"note":"x"})", "this session isn't working on a board card"},
      {card, "board_list", "{}", "unknown board tool board_list"},
      {card, "board_update", R"({"number":1})", "unknown board tool board_update"},
      {lead, "card_submit", R"({"summary":"done"})", "card_submit is for teammates working on a card"},
      {lead, "remember", R"({"note":"x"})", "remember is for teammates working on a card"},
      {card, "card_submit", R"({"summary":" \n "})", "summary is empty"},
      {card, "card_ask", R"({"question":5})", "question is empty"},
      {card, "card_comment", "[]", "text is empty"},
      {card, "remember", R"({"note":" \t\u3000 "})", "note is empty"},
      {card, "card_create", R"({"title":"  "})", "give the card a title"},
      {lead, "card_create", R"({"title":""})", "give the card a title"},
      {lead, "card_create", R"({"title":"T","assignee":"Bob"})", "no teammate called Bob; the team is Zoë, Max"},
      {lead, "board_update", "{}", "give the card number"},
      {lead, "board_update", R"({"number":1.5})", "give the card number"},
      {lead, "board_update", R"({"number":"1"})", "give the card number"},
      {lead, "board_update", R"({"number":18446744073709551615})", "give the card number"},
      {lead, "board_update", R"({"number":99})", "no card #99"},
      {lead, "board_update", R"({"number":1,"status":"Done"})", "status can be backlog, ready or done"},
      {lead, "board_update", R"({"number":1,"status":"review"})", "status can be backlog, ready or done"},
      {lead, "board_update", R"({"number":1,"assignee":" bob "})", "no teammate called bob; the team is Zoë, Max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(c.session, c.name, c.args);
    ASSERT_FALSE(r);
    // Callers can tell a refusal from a missing object, so even "no card #99" must not be marked
    // as not found.
    EXPECT_FALSE(r.error().is_not_found());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nothing was stored by any refusal.
  EXPECT_EQ(board().cards(project_)->size(), 1u);
  EXPECT_TRUE(comments(card_.id).empty());
  EXPECT_EQ(board().card(card_.id)->status, "active");
  EXPECT_EQ(text("SELECT knowledge FROM teammate WHERE id = ?1", "max"), "");
  EXPECT_TRUE(peers_->take().empty());
}

TEST_F(ToolsBoardTest, ACardSessionCommentsAsksAndHandsItsCardIn) {
  auto since = mark();
  EXPECT_EQ(answer(card_session_, "card_comment", R"({"text":"  Started on the form \n"})"), "Noted on the card.");
  EXPECT_EQ(answer(card_session_, "card_ask", R"({"question":" Which database? "})"),
            "Asked. End your turn now; the owner's answer comes as your next message.");
  // Asking marks the card as blocked with the trimmed question. It also raises an attention event
  // and flags the session as unread, but calls no peer.
  EXPECT_EQ(board().card(card_.id)->blocked, "Which database?");
  const auto asked = events_since<types::SessionAttentionEvent>(since);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].session_id, card_session_);
  EXPECT_EQ(asked[0].kind, types::AttentionKind::needs_input);
  EXPECT_EQ(asked[0].body, "Max asks: Which database?");
  EXPECT_TRUE(app_->sessions->get(card_session_)->unread);
  EXPECT_TRUE(peers_->take().empty());

  // Another card already waits in review, so the position check below shows that a submitted card
  // goes behind it.
  const auto other_review = card_in("Earlier", "review");
  // Making that card may have reached the peers as well, so the record is emptied before the
  // submit.
  peers_->take();
  EXPECT_EQ(answer(card_session_, "card_submit", R"({"summary":"Login works"})"),
            "Card #1 is in review. The owner will approve it or send it back with comments.");
  const auto submitted = board().card(card_.id).value();
  EXPECT_EQ(submitted.status, "review");
  // Handing the card in clears the open question, though its text stays among the comments.
  EXPECT_EQ(submitted.blocked, std::nullopt);
  EXPECT_GT(submitted.position, other_review.position);
  EXPECT_EQ(comments(card_.id), (std::vector<std::string>{"max comment Started on the form",
                                                          "max comment Which database?", "max comment Login works"}));
  // The order matters here: the dispatch for the project comes first, then the push message about
  // this card.
  EXPECT_EQ(peers_->take(), (std::vector<std::string>{
                                "dispatch " + project_,
                                "push " + card_.id + " review Max finished this; it's waiting for review in Kelvo."}));
  int updates = 0;
  // The comparison adds 1 for each event of this project. Three is a lower bound, for the comment,
  // the question and the submit; further updates do no harm.
  for (const auto& e : events_since<types::BoardUpdatedEvent>(since)) updates += e.project_id == project_;
  EXPECT_GE(updates, 3);
}

TEST_F(ToolsBoardTest, RememberKeepsOneShortLinePerNoteWithinTheLimit) {
  // Longer than the 500 characters a note may have, so the last 100 are cut off.
  const std::string letters(600, 'a');
  EXPECT_EQ(answer(card_session_, "remember", R"({"note":")" + letters + R"("})"), "Remembered for your next cards.");
  // Runs of white space, line breaks and the no-break space among them, become one space, which
  // keeps a note on a single line.
  EXPECT_EQ(answer(card_session_, "remember", R"({"note":"  run \n\t make   check\u00a0first "})"),
            "Remembered for your next cards.");
  // Characters, not bytes: 500 of a two-byte letter.
  std::string umlauts;
  // 501 letters are 1002 bytes. Cutting by characters keeps 500 letters, or 1000 bytes; cutting at
  // 500 bytes would keep just 250.
  for (int i = 0; i < 501; ++i) umlauts += "\u00e4";
  EXPECT_EQ(answer(card_session_, "remember", R"({"note":")" + umlauts + R"("})"), "Remembered for your next cards.");
  const std::string kept_umlauts = umlauts.substr(0, 1000);
  // Each note is a line starting with "- ", and the last one has no line break after it. The
  // matching card comments hold the same text without the dash.
  EXPECT_EQ(text("SELECT knowledge FROM teammate WHERE id = ?1", "max"),
            "- " + letters.substr(0, 500) + "\n- run make check first\n- " + kept_umlauts);
  EXPECT_EQ(comments(card_.id),
            (std::vector<std::string>{"max memory " + letters.substr(0, 500), "max memory run make check first",
                                      "max memory " + kept_umlauts}));

  // Many notes: the oldest go, the notes stay within 12000 bytes.
  for (int i = 0; i < 30; ++i) {
    // "note 29 " and 480 letters make 488 characters, so the note isn't shortened. With its dash
    // and line break it takes 491 bytes, so about 24 such notes fit into 12000.
    answer(card_session_, "remember", R"({"note":"note )" + std::to_string(i) + " " + letters.substr(0, 480) + R"("})");
  }
  const std::string notes = text("SELECT knowledge FROM teammate WHERE id = ?1", "max");
  EXPECT_LE(notes.size(), 12000u);
  // The lower bound shows that no more is dropped than needed: the 24 newest notes come to 11779
  // bytes, and one more would pass the limit.
  EXPECT_GT(notes.size(), 11000u);
  // The newest note must be the last line; the right side is where that line starts.
  EXPECT_EQ(notes.rfind("- note 29 ", std::string::npos), notes.rfind("\n- ") + 1);
  EXPECT_EQ(notes.find("- note 0 "), std::string::npos);
  EXPECT_EQ(notes.find(kept_umlauts), std::string::npos);
}

TEST_F(ToolsBoardTest, NotesRememberedAtOnceAreAllKept) {
  // The 160 notes share one text column, so an append that overwrote another would show as a
  // missing line. They are at most 8 bytes each with the line break, far below the size limit, so
  // none may be dropped for room.
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while earlier threads
    // still run.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        answer(card_session_, "remember", R"({"note":"n)" + std::to_string(t) + "-" + std::to_string(i) + R"("})");
    });
  }
  for (auto& c : callers) c.join();
  const std::string notes = text("SELECT knowledge FROM teammate WHERE id = ?1", "max");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string line = "- n" + std::to_string(t) + "-" + std::to_string(i);
      // Line breaks on both sides make this a match of the whole line; otherwise "- n1-1" would
      // also be found inside "- n1-10".
      EXPECT_NE(("\n" + notes + "\n").find("\n" + line + "\n"), std::string::npos) << line;
    }
  }
}

TEST_F(ToolsBoardTest, CardsCreatedByATeammateOrTheLead) {
  // A teammate's follow-up: Backlog, unassigned, owned like its card,
  // whatever it asks for.
  EXPECT_EQ(answer(card_session_, "card_create",
                   R"({"title":" Add rate limits ","body":" Later \n","status":"ready","assignee":"Max"})"),
            "Added #2 to the backlog. The owner decides when it's worked on.");
  struct Case {
    const char* args;
    const char* answer;
    const char* status;
    std::optional<std::string> assignee;
  };
  // The lead's wishes are read leniently. An assignee matches by name in any case or by id, as
  // "zoe" does for Zoë, and "anyone" or a non-string leaves the card unassigned. Status is trimmed
  // but keeps its case: " ready " counts, while "Ready" and "done" fall back to backlog without an
  // error.
  const std::vector<Case> cases = {
      {R"({"title":"A","status":"ready","assignee":"MAX"})", "Created card #3 in ready.", "ready", "max"},
      {R"({"title":"B","status":" ready "})", "Created card #4 in ready.", "ready", std::nullopt},
      {R"({"title":"C","status":"Ready","assignee":"zoe"})", "Created card #5 in backlog.", "backlog", "zoe"},
      {R"({"title":"D","status":"done","assignee":" ANYONE "})", "Created card #6 in backlog.", "backlog",
       std::nullopt},
      {R"({"title":"E","assignee":7})", "Created card #7 in backlog.", "backlog", std::nullopt},
  };
  // The calls run in the order of the table, which gives the cards numbers 3 to 7.
  for (const Case& c : cases) EXPECT_EQ(answer(lead_session_, "card_create", c.args), c.answer);
  const auto cards = board().cards(project_).value();
  // Looking cards up by number keeps the checks independent of the order in which the board
  // returns them.
  std::map<std::int64_t, types::Card> by_number;
  for (const auto& c : cards) by_number[c.number] = c;

  const auto& follow_up = by_number.at(2);
  EXPECT_EQ(follow_up.title, "Add rate limits");
  EXPECT_EQ(follow_up.body, "Later");
  EXPECT_EQ(follow_up.status, "backlog");
  EXPECT_EQ(follow_up.assignee, std::nullopt);
  EXPECT_EQ(follow_up.created_by, "max");
  // The follow-up takes the owner of the card its author works on, while the lead's cards below
  // take the project's owner.
  EXPECT_EQ(text("SELECT owner_ref FROM card WHERE id = ?1", follow_up.id), "user:card");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    // Cards #1 and #2 are the one from SetUp and the follow-up, so case 0 made card #3.
    const auto& made = by_number.at(static_cast<std::int64_t>(i) + 3);
    EXPECT_EQ(made.status, cases[i].status);
    EXPECT_EQ(made.assignee, cases[i].assignee);
    EXPECT_EQ(made.created_by, "zoe");
    EXPECT_EQ(text("SELECT owner_ref FROM card WHERE id = ?1", made.id), "user:owner");
  }
}

TEST_F(ToolsBoardTest, TheLeadListsTheBoardWithoutDoneCards) {
  {
    auto conn = db_->lock();
    // A removed teammate disappears from the team list, and the card still assigned to Max is
    // shown as "anyone".
    ASSERT_TRUE(conn->execute("UPDATE teammate SET removed_at = 5 WHERE id = 'max'"));
  }
  add_teammate("ann", "Ann", "tester", 3);
  // This card is #2. It is left out of the list but counts as Ann's one finished card, which is
  // why the numbers go from 1 to 3.
  card_in("Shipped", "done", "ann");
  const auto review = card_in("Check \"quotes\"", "review", "ann");
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE card SET blocked = 'Which one?' WHERE id = ?1", {db::Value(review.id)}));
  }
  // The whole text is compared, so the two-space indent, the alphabetical keys and the role
  // titles, such as CTO for the lead, are part of what is checked.
  const std::string expected =
      "{\n"
      "  \"cards\": [\n"
      "    {\n"
      "      \"assignee\": \"anyone\",\n"
      "      \"description\": \"Body of Fix login\",\n"
      "      \"number\": 1,\n"
      "      \"status\": \"active\",\n"
      "      \"title\": \"Fix login\",\n"
      "      \"waiting_for_owner\": null\n"
      "    },\n"
      "    {\n"
      "      \"assignee\": \"Ann\",\n"
      "      \"description\": \"Body of Check \\\"quotes\\\"\",\n"
      "      \"number\": 3,\n"
      "      \"status\": \"review\",\n"
      "      \"title\": \"Check \\\"quotes\\\"\",\n"
      "      \"waiting_for_owner\": \"Which one?\"\n"
      "    }\n"
      "  ],\n"
      "  \"team\": [\n"
      "    {\n"
      "      \"busy\": false,\n"
      "      \"cards_done\": 0,\n"
      "      \"name\": \"Zoë\",\n"
      "      \"role\": \"CTO\"\n"
      "    },\n"
      "    {\n"
      "      \"busy\": false,\n"
      "      \"cards_done\": 1,\n"
      "      \"name\": \"Ann\",\n"
      "      \"role\": \"Tester\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(answer(lead_session_, "board_list"), expected);
}

TEST_F(ToolsBoardTest, TheLeadUpdatesACardByNumber) {
  const auto card = card_in("Later", "backlog");
  const std::string n = std::to_string(card.number);
  // A call with just the number changes nothing and reports where the card stands.
  EXPECT_EQ(answer(lead_session_, "board_update", R"({"number":)" + n + "}"), "Card #2 is now backlog.");
  EXPECT_EQ(answer(lead_session_, "board_update",
                   R"({"number":)" + n +
                       R"(,"status":" ready ","title":" Sooner ","description":" New body ","assignee":"MAX"})"),
            "Card #2 is now ready, for Max.");
  auto now = board().card(card.id).value();
  EXPECT_EQ(now.status, "ready");
  EXPECT_EQ(now.title, "Sooner");
  EXPECT_EQ(now.body, "New body");
  EXPECT_EQ(now.assignee, "max");
  // Blank texts and a non-string assignee change nothing.
  EXPECT_EQ(answer(lead_session_, "board_update",
                   R"({"number":)" + n + R"(,"status":"","title":" ","description":"","assignee":null})"),
            "Card #2 is now ready, for Max.");
  // Clearing the assignee takes the word "anyone", in any case, since null was just shown to leave
  // Max in place.
  EXPECT_EQ(answer(lead_session_, "board_update", R"({"number":)" + n + R"(,"assignee":"ANYONE"})"),
            "Card #2 is now ready.");
  EXPECT_EQ(board().card(card.id)->assignee, std::nullopt);
  EXPECT_EQ(answer(lead_session_, "board_update", R"({"number":)" + n + R"(,"status":"done","assignee":"zoe"})"),
            "Card #2 is now done, for Zoë.");
  now = board().card(card.id).value();
  // The title given two updates earlier survives, because fields missing from a call stay as they
  // are.
  EXPECT_EQ(now.title, "Sooner");
  EXPECT_EQ(now.status, "done");
}

}  // namespace
}  // namespace kelvo::sessions::testing
