/*
 * Tests the board operations behind the agent tools. The listing is a function of plain structs,
 * so its test builds cards and teammates in memory and compares the serialized JSON as one string.
 * The two updates run against a real database in a temporary directory: a test adds cards, calls
 * the operation, then reads the card back as one line of text. Each helper takes the database lock
 * for its own call only, so it is free again when the operation under test asks for it.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/board/tool_ops.h"
#include "testing/support/temp_dir.h"

namespace kelvo::board {
namespace {

types::Card card(std::int64_t number, std::string status, std::string body = "",
                 std::optional<std::string> assignee = std::nullopt,
                 std::optional<std::string> blocked = std::nullopt) {
  types::Card c;
  c.id = "c" + std::to_string(number);
  c.number = number;
  c.title = "Card " + std::to_string(number);
  c.status = std::move(status);
  c.body = std::move(body);
  c.assignee = std::move(assignee);
  c.blocked = std::move(blocked);
  return c;
}

types::Teammate named_mate(std::string id, std::string name) {
  types::Teammate t;
  t.id = std::move(id);
  t.name = std::move(name);
  return t;
}

TEST(BoardListItemsTest, ListsOpenCardsInTheGivenOrder) {
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "\u00e9";  // two bytes, one character
  // Covers each way to an assignee: a known id gives the name, while no id and an id without a
  // teammate ("gone") both give "anyone". The done card sits between the others to show that
  // skipping it leaves their order alone.
  const std::vector<types::Card> cards = {
      card(3, "review", "short", "t1", "Which port?"),
      card(1, "done", "finished", "t1"),
      card(2, "backlog", long_body, "gone"),
      card(4, "ready"),
      card(5, "active", "", "t2"),
  };
  // Two teammates share the id t1; the expected "Zoe" shows that the first match wins.
  const std::vector<types::Teammate> mates = {named_mate("t1", "Zoe"), named_mate("t2", "Max"), named_mate("t1", "Second Zoe")};

  auto items = board_list_items(cards, mates);

  std::string description;
  for (int i = 0; i < 400; ++i) description += "\u00e9";
  // Comparing the serialized text also pins the key order, which a comparison of JSON objects
  // would not.
  EXPECT_EQ(boost::json::serialize(items),
            R"([{"assignee":"Zoe","description":"short","number":3,"status":"review","title":"Card 3",)"
            R"("waiting_for_owner":"Which port?"},)"
            R"({"assignee":"anyone","description":")" +
                description +
                R"(","number":2,"status":"backlog","title":"Card 2","waiting_for_owner":null},)"
                R"({"assignee":"anyone","description":"","number":4,"status":"ready","title":"Card 4",)"
                R"("waiting_for_owner":null},)"
                R"({"assignee":"Max","description":"","number":5,"status":"active","title":"Card 5",)"
                R"("waiting_for_owner":null}])");
}

// A database with two projects, and cards written as given.
class CardDb {
 public:
  // Opening needs the directory to exist already, which holds because dir_ is declared before db_
  // and so is built first and destroyed last.
  CardDb() : db_(db::Db::open(dir_ / "kelvo.db").value()) {
    auto conn = db_.lock();
    for (const char* p : {"p", "q"})
      EXPECT_TRUE(conn->execute("INSERT INTO project(id, name, root_path, created_at) VALUES (?1, 'P', '/' || ?1, 1)",
                                {db::Value(p)}));
  }

  // Both timestamps start at 1, so a later update can be told by a larger updated_at. Numbers come
  // from a counter, so no two cards of one database share one.
  void add(std::string_view id, std::string_view project, std::string_view status, double position,
           bool archived = false, std::optional<std::string> blocked = std::nullopt) {
    auto conn = db_.lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO card(id, owner_ref, project_id, number, title, status, position, blocked, created_by, "
        "created_at, updated_at, archived_at) VALUES (?1, '', ?2, ?3, 't', ?4, ?5, ?6, 'you', 1, 1, ?7)",
        {db::Value(id), db::Value(project), db::Value(++number_), db::Value(status), db::Value(position),
         db::Value(blocked), archived ? db::Value(5) : db::Value()}));
  }

  // Gives status, position, open question or "-", and 1 if the card was updated since it was
  // added, else 0. "review 3.0 - 1" is thus an updated card at position 3 in review that waits on
  // nothing.
  std::string row(std::string_view id) {
    auto conn = db_.lock();
    return conn
        ->query_row("SELECT status || ' ' || position || ' ' || COALESCE(blocked, '-') || ' ' || (updated_at > 1) "
                    "FROM card WHERE id = ?1",
                    {db::Value(id)}, [](const db::Row& r) { return r.text(0); })
        ->value();
  }

  testing::TempDir dir_;
  db::Db db_;
  int number_ = 0;
};

class SetCardReviewTest : public ::testing::Test, public CardDb {};

TEST_F(SetCardReviewTest, PutsTheCardAtTheBottomOfReview) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> review;  // other cards of the project in review
    bool archived = false;
    const char* expected;
  };
  // The new position is the highest one in review plus 1: none gives 1, a highest of 2 gives 3,
  // and an archived card at 7 still counts and gives 8.
  const Case cases[] = {
      {"empty review column", {}, false, "review 1.0 - 1"},
      {"1 and 2 in review", {{"r1", 1}, {"r2", 2}}, false, "review 3.0 - 1"},
      {"archived review card at 7", {{"r7", 7}}, true, "review 8.0 - 1"},
  };
  for (const auto& c : cases) {
    // A new database for each row, or the review cards of earlier rows would raise the next
    // position.
    CardDb fresh;
    fresh.add("c", "p", "active", 4, false, "Which port?");
    // A review card of another project at 50 must not count; if it did, each row would end at 51.
    fresh.add("other-project", "q", "review", 50);
    for (auto [id, position] : c.review) fresh.add(id, "p", "review", position, c.archived);
    ASSERT_TRUE(set_card_review(fresh.db_, "c", "p")) << c.name;
    EXPECT_EQ(fresh.row("c"), c.expected) << c.name;
  }
}

TEST_F(SetCardReviewTest, ACardAlreadyInReviewGoesToTheBottom) {
  // The card's own position is part of the maximum, so 5 becomes 6 even though it was at the
  // bottom already.
  add("c", "p", "review", 5);
  add("d", "p", "review", 2);
  ASSERT_TRUE(set_card_review(db_, "c", "p"));
  EXPECT_EQ(row("c"), "review 6.0 - 1");
}

TEST_F(SetCardReviewTest, AnUnknownCardChangesNothing) {
  add("c", "p", "backlog", 1);
  EXPECT_TRUE(set_card_review(db_, "nope", "p"));
  // The last 0 shows that the existing card's updated_at was not touched either.
  EXPECT_EQ(row("c"), "backlog 1.0 - 0");
}

TEST_F(SetCardReviewTest, AQuestionReplacesTheEarlierOneAndKeepsTheColumn) {
  add("c", "p", "active", 3, false, "first?");
  ASSERT_TRUE(set_card_blocked(db_, "second?", "c"));
  EXPECT_EQ(row("c"), "active 3.0 second? 1");
}

}  // namespace
}  // namespace kelvo::board
