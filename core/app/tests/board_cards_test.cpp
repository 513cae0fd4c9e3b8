// Cards and their comments through the board service, on a real project.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "core/app/tests/fixture.h"
#include "core/app/tests/recording_peers.h"
#include "core/board/board.h"
#include "core/board/notes.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// Checks how cards and comments are stored, refused, announced and followed up, using the real
// database and event bus with recorded peers. A typical test takes a mark of the event sequence,
// calls the board service, then counts the updates since that mark and compares rows or recorded
// calls. Some states, such as an active card, are written by SQL because the service does not let
// a caller set them. The last tests race the service against a second thread, or compare its text
// form with its records.
class BoardCardsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    peers_ = std::make_shared<RecordingPeers>();
    board().set_peers(peers_);
    project_ = add(make_repo()).id;
    other_ = add(make_repo("other")).id;
    // One valid teammate, one of the other project and one removed: the last two must be refused
    // as assignees for the first project.
    add_teammate("zoe", project_);
    add_teammate("max", other_);
    add_teammate("gone", project_, "", true);
  }

  board::BoardService& board() { return *app_->board; }

  void add_teammate(const std::string& id, const std::string& project, const std::string& knowledge = "",
                    bool removed = false) {
    auto conn = db_->lock();
    // The id doubles as the name through ?1. A removed teammate keeps its row and only gets a
    // removed_at.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO teammate(id, owner_ref, project_id, name, role, color, knowledge, created_at, removed_at) "
        "VALUES (?1, '', ?2, ?1, 'developer', 1, ?3, 1, ?4)",
        {db::Value(id), db::Value(project), db::Value(knowledge), removed ? db::Value(2) : db::Value()}));
  }

  std::string knowledge(const std::string& teammate) {
    auto conn = db_->lock();
    // The arrow unwraps the query's result and value() the optional row, so an unknown teammate
    // throws instead of reading as empty notes.
    return conn
        ->query_row("SELECT knowledge FROM teammate WHERE id = ?1", {db::Value(teammate)},
                    [](const db::Row& r) { return r.text(0); })
        ->value();
  }

  types::Card create(types::CreateCard req, const std::string& by = "you") {
    // The fourth argument is the owner reference stored with the card, kept apart from `by`, which
    // says who created it.
    auto card = board().create_card(project_, req, by, "user:u1");
    EXPECT_TRUE(card) << (card ? "" : card.error().message());
    // On failure an empty card is returned, so the test can go on to its other checks after the
    // failure is recorded.
    return card ? *card : types::Card{};
  }

  Result<types::Card> update(const std::string& id, types::UpdateCard req) {
    return run(board().update_card(id, std::move(req)));
  }

  std::int64_t count(const std::string& sql) {
    auto conn = db_->lock();
    // The query must yield a row: COUNT(*) does so on an empty table, but a plain column read
    // throws when nothing matches.
    return conn->query_row(sql, {}, [](const db::Row& r) { return r.int64(0); })->value();
  }

  // The sequence number of the newest event so far.
  std::uint64_t mark() { return bus_->subscribe_since(std::nullopt).next_seq - 1; }
  // How many `board_updated` of the project came after `since`.
  int board_updates(std::uint64_t since, const std::string& project) {
    int n = 0;
    for (const auto& e : bus_->subscribe_since(since).replay) {
      auto* b = e.whole() ? std::get_if<types::BoardUpdatedEvent>(&e.whole()->event) : nullptr;
      if (b && b->project_id == project) ++n;
    }
    return n;
  }

  std::shared_ptr<RecordingPeers> peers_;
  std::string project_;
  std::string other_;
};

TEST_F(BoardCardsTest, CreatesNumberedTrimmedCardsAndNeverReusesANumber) {
  const auto since = mark();
  // Spaces and line breaks around the title and the body are cut off before storing.
  auto first = create({.title = "  Fix login  ", .body = " \n details \n"});
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.title, "Fix login");
  EXPECT_EQ(first.body, "details");
  EXPECT_EQ(first.status, "backlog");
  // A new card goes to the bottom of its column: the first in an empty one gets 1, the next 2.
  EXPECT_EQ(first.position, 1);
  EXPECT_EQ(first.created_by, "you");
  EXPECT_EQ(first.comments, 0u);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(board_updates(since, project_), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM card WHERE owner_ref = 'user:u1'"), 1);

  auto second = create({.title = "Second", .assignee = "zoe"});
  EXPECT_EQ(second.number, 2);
  EXPECT_EQ(second.position, 2);
  EXPECT_EQ(second.assignee, "zoe");
  // An empty assignee means nobody and is not looked up as a teammate.
  EXPECT_EQ(create({.title = "Ready one", .status = "ready", .assignee = ""}).assignee, std::nullopt);

  ASSERT_TRUE(run(board().delete_card(second.id)));
  // Numbers 1 to 3 are taken and 2 was deleted; the new card gets 4, because a number people may
  // have quoted must not come to mean another card.
  EXPECT_EQ(create({.title = "Fourth"}).number, 4);
  // Deleting is not repeatable: a deleted card is "not found" to a second delete, and likewise to
  // the two reads below.
  auto again = run(board().delete_card(second.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "card not found");
  EXPECT_TRUE(again.error().is_not_found());
  EXPECT_FALSE(board().card(second.id));
  EXPECT_FALSE(board().card_comments(second.id));

  auto list = board().cards(project_).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].number, 1);  // backlog 1, ready 1, backlog 3: by position, then number
  EXPECT_EQ(list[1].number, 3);
  EXPECT_EQ(list[2].number, 4);
  // Counts creations, so the deletion does not lower it: four cards made, three left.
  EXPECT_EQ(count("SELECT n FROM usage_count WHERE key = 'card_created'"), 4);
}

TEST_F(BoardCardsTest, RefusalsWriteNothing) {
  auto card = create({.title = "Keep"});
  // Creating the card asked for a review; dropping that lets the last check expect no calls at
  // all.
  peers_->take();
  struct Case {
    const char* name;
    std::function<Result<types::Card>()> call;
    const char* message;
    bool not_found;
  };
  // Project and request are captured by copy, because the calls run later, in the loop, when these
  // arguments are gone.
  auto create_in = [&](std::string project, types::CreateCard req) {
    return [this, project, req] { return board().create_card(project, req, "you", ""); };
  };
  auto change = [&](types::UpdateCard req) { return [this, id = card.id, req] { return update(id, req); }; };
  // Several changes pair a bad field with a good one, such as a blank title with the status "done"
  // or a new title with "active". They show that everything is checked before anything is written,
  // so the good half is not kept.
  const Case cases[] = {
      {"blank title", create_in(project_, {.title = " \t "}), "give the card a title", false},
      {"capital status", create_in(project_, {.title = "x", .status = "Ready"}), "new cards go to backlog or ready",
       false},
      {"active on create", create_in(project_, {.title = "x", .status = "active"}),
       "new cards go to backlog or ready", false},
      {"unknown assignee", create_in(project_, {.title = "x", .assignee = "nope"}), "teammate not found", true},
      {"assignee of another project", create_in(project_, {.title = "x", .assignee = "max"}), "teammate not found",
       true},
      {"removed assignee", create_in(project_, {.title = "x", .assignee = "gone"}), "teammate not found", true},
      {"unknown project", create_in("01NOPROJECT000000000000000", {.title = "x"}), "project not found", true},
      {"blank title change", change({.title = "  ", .status = "done"}), "give the card a title", false},
      {"unknown status", change({.status = "Ready"}), "unknown status Ready", false},
      {"made active", change({.title = "New", .status = "active"}), "cards become active when a teammate takes them",
       false},
      {"assignee of another project on change", change({.title = "New", .assignee = "max"}), "teammate not found",
       true},
      {"unknown card", [this] { return update("01NOCARD000000000000000000", {.title = "x"}); }, "card not found",
       true},
  };
  for (const auto& c : cases) {
    const auto since = mark();
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().is_not_found(), c.not_found) << c.name;
    // Each refusal is exactly one of the two kinds: a missing thing is "not found", a bad value
    // "invalid".
    EXPECT_EQ(r.error().is_invalid(), !c.not_found) << c.name;
    EXPECT_EQ(board_updates(since, project_), 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM card"), 1) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM card_comment"), 0) << c.name;
    auto now = board().card(card.id).value();
    // Comparing the whole record as JSON covers every field, updated_at included, so even a write
    // that changes nothing else would show.
    EXPECT_EQ(json::to_string(now), json::to_string(card)) << c.name;
  }
  EXPECT_TRUE(peers_->take().empty());
  EXPECT_EQ(count("SELECT n FROM usage_count WHERE key = 'card_created'"), 1);
}

// What the API document offers a new card's status is what the board takes,
// and only that.
TEST_F(BoardCardsTest, ANewCardTakesEveryStatusTheDocumentOffersAndNoOther) {
  std::set<std::string> offered;
  const auto schema = json::schema<types::CreateCard>();
  for (const auto& v : schema.as_object().at("properties").as_object().at("status").as_object().at("enum").as_array()) {
    // Entries that are not strings name no status and are passed over.
    if (v.is_string()) offered.insert(std::string(v.as_string()));
  }
  EXPECT_FALSE(offered.empty());
  // Walks every status the type knows, so a new one added to the type but not settled for creation
  // shows up here.
  for (const auto status : json::enum_names<types::CardStatus>()) {
    SCOPED_TRACE(status);
    const bool listed = offered.contains(std::string(status));
    auto made = board().create_card(project_, {.title = "x", .status = std::string(status)}, "you", "");
    EXPECT_EQ(made.has_value(), listed) << (made ? "taken" : made.error().message());
    // Each known status is struck off; whatever remains is offered by the schema without being a
    // card status.
    offered.erase(std::string(status));
  }
  // The message is only built when the check fails, so begin() is not dereferenced on an empty
  // set.
  EXPECT_TRUE(offered.empty()) << "offered but no card status: " << *offered.begin();
}

TEST_F(BoardCardsTest, MovesSetAndClearDoneAndComment) {
  auto card = create({.title = "Ship"});
  create({.title = "Other"});
  auto done = update(card.id, {.status = "done"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "done");
  ASSERT_TRUE(done->done_at);
  // Done was empty, so the bottom of it is 1. Moving a card this way appends it, unlike approval,
  // which puts it on top.
  EXPECT_EQ(done->position, 1);
  EXPECT_EQ(done->comments, 1u);
  auto comments = board().card_comments(card.id).value();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].author, "kelvo");
  EXPECT_EQ(comments[0].text, "Moved to done by you.");
  EXPECT_EQ(comments[0].kind, "comment");
  EXPECT_FALSE(comments[0].undone);

  auto back = update(card.id, {.status = "backlog"});
  ASSERT_TRUE(back);
  // Leaving Done clears the time, so done_at is set only while the card is there.
  EXPECT_EQ(back->done_at, std::nullopt);
  EXPECT_EQ(back->position, 3);  // below "Other" at 2
  std::vector<std::string> texts;
  const auto all = board().card_comments(card.id).value();
  for (const auto& c : all) texts.push_back(c.text);
  std::sort(texts.begin(), texts.end());  // one millisecond orders by the random part of the ids
  EXPECT_EQ(texts, (std::vector<std::string>{"Moved to backlog by you.", "Moved to done by you."}));

  // The same status is no move: a reorder only.
  auto reordered = update(card.id, {.status = "backlog", .position = -1.5});
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->position, -1.5);
  // Still the two notes of the real moves: naming the current status writes no third.
  EXPECT_EQ(reordered->comments, 2u);
  EXPECT_EQ(board().cards(project_).value().front().id, card.id);
}

TEST_F(BoardCardsTest, AnEmptyChangeOnlyTouchesTheCard) {
  auto card = create({.title = "Same", .assignee = "zoe"});
  // Times are in milliseconds, and an update within the same one would leave updated_at equal and
  // fail the check below.
  wait_until([&] { return now_ms() > card.updated_at; }, "the clock to move");
  const auto since = mark();
  auto changed = update(card.id, {});
  ASSERT_TRUE(changed);
  EXPECT_GT(changed->updated_at, card.updated_at);
  // Levels the one field that may differ, so the comparison proves that nothing else changed.
  changed->updated_at = card.updated_at;
  EXPECT_EQ(json::to_string(*changed), json::to_string(card));
  EXPECT_EQ(board_updates(since, project_), 1);

  // An empty assignee takes the teammate off the card, whereas leaving the field out, as in the
  // update above, keeps it.
  auto unassigned = update(card.id, {.title = " Renamed ", .body = " b ", .assignee = ""});
  ASSERT_TRUE(unassigned);
  EXPECT_EQ(unassigned->title, "Renamed");
  EXPECT_EQ(unassigned->body, "b");
  EXPECT_EQ(unassigned->assignee, std::nullopt);
}

TEST_F(BoardCardsTest, StartsTheFollowUpsOfEachChange) {
  peers_->take();
  auto backlog = create({.title = "Mine"});
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"review " + backlog.id});
  // Only the owner's own Backlog cards ask for a review; those made by a teammate or by the board
  // itself do not.
  create({.title = "By a teammate"}, "zoe");
  create({.title = "By sync"}, "kelvo");
  EXPECT_TRUE(peers_->take().empty());
  // A card in Ready is work to hand out, so it leads to a dispatch and not to a review.
  create({.title = "Ready", .status = "ready"});
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"dispatch " + project_});

  // Neither a reorder nor a move from Backlog to review gives anyone work or frees a teammate, so
  // both stay without follow-up.
  ASSERT_TRUE(update(backlog.id, {.status = "backlog", .position = 9}));
  ASSERT_TRUE(update(backlog.id, {.status = "review"}));
  EXPECT_TRUE(peers_->take().empty());
  ASSERT_TRUE(update(backlog.id, {.status = "ready"}));
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"dispatch " + project_});

  // An active card with a session whose agent is not running: the
  // interrupt fails quietly, the card keeps its session and teammate.
  const auto session = stored_chat_session(project_, "idle");
  {
    auto conn = db_->lock();
    // Written by SQL because an update to "active" is refused: cards become active when a teammate
    // takes them.
    ASSERT_TRUE(conn->execute("UPDATE card SET status = 'active', session_id = ?1, assignee = 'zoe' WHERE id = ?2",
                              {db::Value(session), db::Value(backlog.id)}));
  }
  auto reviewed = update(backlog.id, {.status = "review"});
  ASSERT_TRUE(reviewed) << reviewed.error().message();
  EXPECT_EQ(reviewed->session_id, session);
  EXPECT_EQ(reviewed->assignee, "zoe");
  // The same target, review, had no follow-up from Backlog. Leaving active does, since the
  // teammate is now free for another card.
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"dispatch " + project_});

  {
    auto conn = db_->lock();
    // The move to review kept the session and assignee, so setting the status alone restores the
    // active card.
    ASSERT_TRUE(conn->execute("UPDATE card SET status = 'active' WHERE id = ?1", {db::Value(backlog.id)}));
  }
  ASSERT_TRUE(run(board().delete_card(backlog.id)));
  EXPECT_EQ(peers_->take(), std::vector<std::string>{"dispatch " + project_});
  // Deleting archives the row and leaves its status and session as they were, so other queries
  // have to exclude archived cards themselves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM card WHERE archived_at IS NOT NULL AND status = 'active' AND "
                  "session_id IS NOT NULL"),
            1);
}

TEST_F(BoardCardsTest, UndoTakesTheNoteOutOfTheTeammatesNotes) {
  // The notes hold the same line twice, one CRLF ending and a trailing newline, so the edit's
  // effect on each can be seen.
  add_teammate("ann", project_, "- first\r\n- Use tabs\n- later\n- Use tabs\n");
  auto card = create({.title = "Notes"});
  ASSERT_TRUE(board().add_comment_kind(card.id, "ann", "Use tabs", "memory"));
  ASSERT_TRUE(board().add_comment_kind(card.id, "you", "plain", "comment"));
  auto comments = board().card_comments(card.id).value();
  ASSERT_EQ(comments.size(), 2u);
  // Both comments may carry the same millisecond, so they are told apart by kind and not by place.
  const auto memory = comments[0].kind == "memory" ? comments[0] : comments[1];
  const auto plain = comments[0].kind == "memory" ? comments[1] : comments[0];

  auto since = mark();
  auto undone = board().undo_memory(card.id, memory.id);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_TRUE(undone->undone);
  EXPECT_EQ(undone->text, "Use tabs");
  // Only one copy goes, and it is the last: the one between "first" and "later" stays. The edit
  // also turns the CRLF into a plain line break and drops the trailing one.
  EXPECT_EQ(knowledge("ann"), "- first\n- Use tabs\n- later");
  EXPECT_EQ(board_updates(since, project_), 1);

  since = mark();
  // A second undo succeeds but does nothing. Were it to edit again, it would take out the
  // remaining "Use tabs", which the teammate still has.
  auto twice = board().undo_memory(card.id, memory.id);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->undone);
  EXPECT_EQ(knowledge("ann"), "- first\n- Use tabs\n- later");
  EXPECT_EQ(board_updates(since, project_), 0);

  auto refused = board().undo_memory(card.id, plain.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a remembered note can be undone");
  EXPECT_TRUE(refused.error().is_invalid());
  auto elsewhere = create({.title = "Elsewhere"});
  // The comment exists, but on another card; the pair of ids must fit together.
  auto missing = board().undo_memory(elsewhere.id, memory.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "comment not found");
  // An undone comment stays in the thread and in the count; undoing marks it and does not delete
  // it.
  EXPECT_EQ(board().card(card.id)->comments, 2u);

  // A removed teammate keeps its notes; the comment is undone all the same.
  add_teammate("old", project_, "- Keep me", true);
  ASSERT_TRUE(board().add_comment_kind(card.id, "old", "Keep me", "memory"));
  // Comments of one millisecond come in id order, so find it by its author.
  types::CardComment old_note;
  const auto all = board().card_comments(card.id).value();
  for (const auto& c : all)
    if (c.author == "old") old_note = c;
  ASSERT_EQ(old_note.text, "Keep me");
  since = mark();
  auto old_undone = board().undo_memory(card.id, old_note.id);
  ASSERT_TRUE(old_undone);
  EXPECT_TRUE(old_undone->undone);
  EXPECT_EQ(knowledge("old"), "- Keep me");
  // Although no notes changed, the comment did, so the board is announced.
  EXPECT_EQ(board_updates(since, project_), 1);
}

TEST_F(BoardCardsTest, UndoKeepsANoteAddedMeanwhile) {
  // One writer takes remembered notes back while another appends new ones:
  // each edit reads and writes the notes in one hold of the lock, so no
  // appended note is lost.
  constexpr int kNotes = 30;
  std::string notes;
  for (int i = 0; i < kNotes; ++i) notes += "- m" + std::to_string(i) + "\n";
  add_teammate("ann", project_, notes);
  auto card = create({.title = "Notes"});
  for (int i = 0; i < kNotes; ++i)
    ASSERT_TRUE(board().add_comment_kind(card.id, "ann", "m" + std::to_string(i), "memory"));
  // Read before the other thread starts, so the list of notes to undo is fixed.
  const auto memories = board().card_comments(card.id).value();

  std::thread appender([&] {
    for (int i = 0; i < kNotes; ++i) {
      // The callback gets the notes as they stand under the lock and returns the new text. It adds
      // a line break only when needed, since an undo leaves the notes without a trailing one.
      auto appended = board::edit_knowledge(*db_, "ann", [&](std::string_view k) -> std::optional<std::string> {
        return std::string(k) + (k.empty() || k.back() == '\n' ? "" : "\n") + "- a" + std::to_string(i);
      });
      // Two things are checked: that the edit did not fail, and that it reports a change.
      EXPECT_TRUE(appended && *appended);
    }
  });
  for (const auto& m : memories) EXPECT_TRUE(board().undo_memory(card.id, m.id));
  // Joined before the notes are read, so that every append is in.
  appender.join();

  std::string expected;
  // All "m" notes are gone and all "a" notes are there in order, as a single thread appends them:
  // "- a0", "- a1" and so on, with no trailing line break.
  for (int i = 0; i < kNotes; ++i) expected += (i ? "\n- a" : "- a") + std::to_string(i);
  EXPECT_EQ(knowledge("ann"), expected);
}

TEST_F(BoardCardsTest, CommentAndPublishAnnouncesOnlyACardOnTheBoard) {
  auto card = create({.title = "Talk"});
  auto since = mark();
  ASSERT_TRUE(board().comment_and_publish(card.id, "Synced."));
  EXPECT_EQ(board_updates(since, project_), 1);
  auto comments = board().card_comments(card.id).value();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].author, "kelvo");
  EXPECT_EQ(comments[0].text, "Synced.");
  // Commenting also touches the card, so its updated_at is no older than the comment.
  EXPECT_GE(board().card(card.id)->updated_at, comments[0].created_at);

  ASSERT_TRUE(run(board().delete_card(card.id)));
  since = mark();
  // A deleted card still takes the comment, since its row remains, but nothing is announced as it
  // is no longer on the board. An unknown id, by contrast, fails below.
  ASSERT_TRUE(board().comment_and_publish(card.id, "Late."));
  EXPECT_EQ(board_updates(since, project_), 0);
  EXPECT_FALSE(board().comment_and_publish("01NOCARD000000000000000000", "x"));
}

// The board as text is written from the card rows without building the
// records: it must answer the record writer's bytes whatever a row holds,
// and fail where the records would.
TEST_F(BoardCardsTest, TheBoardAsTextIsItsRecordsBytes) {
  create({.title = "Plain"});
  // The quotes, the line break, the tab and the control character each need escaping, so both
  // writers must escape alike.
  auto full = create({.title = "Every \"field\" set", .body = "line\n\ttab \x01", .assignee = "zoe"});
  ASSERT_TRUE(board().comment_and_publish(full.id, "one"));
  ASSERT_TRUE(board().comment_and_publish(full.id, "two"));
  create({.title = "Gone"});
  create({.title = "Elsewhere"});
  const auto sql = [&](const std::string& text, const db::Params& params = {}) {
    // The ASSERT ends only this lambda; the test itself carries on after a failed statement.
    ASSERT_TRUE(db_->lock()->execute(text, params)) << text;
  };
  // Fills the optional fields and gives the title a lone surrogate half and a byte that is not
  // valid UTF-8, so that both writers must repair bad text in the same way.
  sql("UPDATE card SET status = 'done', position = 2.5, done_at = 77, blocked = 'Which?', source = 'linear', "
      "external_id = 'LIN-1', external_url = 'https://x', title = 'bad ' || char(55296) || x'ff' WHERE id = ?1",
      {db::Value(full.id)});
  sql("UPDATE card SET archived_at = 1 WHERE title = 'Gone'");
  // The card moves to the other project, so that board has a card to compare as well.
  sql("UPDATE card SET project_id = ?1 WHERE title = 'Elsewhere'", {db::Value(other_)});

  auto view = run(board().board(project_));
  ASSERT_TRUE(view) << view.error().message();
  // Archived and moved cards are left out. "Plain" comes first at position 1 and the full card
  // second at 2.5, which is why index 1 is read next.
  ASSERT_EQ(view->cards.size(), 2u);
  EXPECT_EQ(view->cards[1].comments, 2u);
  auto text = run(board().board_text(project_));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, json::to_string(*view));
  EXPECT_EQ(run(board().board_text(other_)).value(), json::to_string(run(board().board(other_)).value()));

  // A damaged row fails both reads alike.
  sql("UPDATE card SET number = 'x' WHERE id = ?1", {db::Value(full.id)});
  // A number that is not numeric must fail the read; the text writer, which skips the records,
  // needs a check of its own to give the same error.
  auto damaged = run(board().board(project_));
  ASSERT_FALSE(damaged);
  auto damaged_text = run(board().board_text(project_));
  ASSERT_FALSE(damaged_text);
  EXPECT_EQ(damaged_text.error().message(), damaged.error().message());
  EXPECT_FALSE(run(board().board_text("01NOPROJECT000000000000000")));
}

// A teammate's state comes from the cards: a read racing the card's moves
// shows the teammate working exactly when it shows the card active.
TEST_F(BoardCardsTest, AReadShowsTeammatesAsItsCardsLeaveThem) {
  const auto card = create({.title = "Busy", .assignee = "zoe"});
  std::atomic<bool> done{false};
  std::thread mover([&] {
    // Even rounds write "review" and odd ones "active", going around the service so that the
    // status changes as fast as the lock allows.
    for (int i = 0; !done.load(); ++i) {
      ASSERT_TRUE(db_->lock()->execute("UPDATE card SET status = ?1 WHERE id = ?2",
                                       {db::Value(i % 2 ? "active" : "review"), db::Value(card.id)}));
      std::this_thread::yield();
    }
  });
  // (card status, zoe's state) as one read shows them.
  const auto read = [&](bool as_text) -> std::pair<std::string, std::string> {
    std::pair<std::string, std::string> got;
    if (as_text) {
      auto text = run(board().board_text(project_));
      EXPECT_TRUE(text) << text.error().message();
      // Returning the empty pair makes the loop stop: no status expects "free", and an empty state
      // does not match it.
      if (!text) return got;
      const boost::json::value v = boost::json::parse(*text);
      // The board holds a single card, so index 0 is the one being moved.
      got.first = v.at("cards").at(0).at("status").as_string();
      for (const auto& t : v.at("teammates").as_array())
        if (t.at("id") == "zoe") got.second = t.at("state").as_string();
    } else {
      auto view = run(board().board(project_));
      EXPECT_TRUE(view) << view.error().message();
      if (!view) return got;
      got.first = view->cards.at(0).status;
      for (const auto& t : view->teammates)
        if (t.id == "zoe") got.second = t.state;
    }
    return got;
  };
  // Until the reads saw the card both ways, and at least 300 of them.
  std::set<std::string> seen;
  // Even rounds read the text form and odd ones the records. The loop runs past 300 when one
  // status has not turned up yet, as the test would otherwise prove only half.
  for (int i = 0; i < 300 || !seen.contains("active") || !seen.contains("review"); ++i) {
    const auto [status, state] = read(i % 2 == 0);
    EXPECT_EQ(state, status == "active" ? "working" : "free") << "read " << i << ", card " << status;
    // Breaks instead of asserting: an ASSERT would leave the test while the mover is still
    // running, and destroying a joinable thread ends the process.
    if (state != (status == "active" ? "working" : "free")) break;
    seen.insert(status);
  }
  // Set before the join, because the mover loops until it sees this flag.
  done = true;
  mover.join();
}

}  // namespace
}  // namespace kelvo::sessions::testing
