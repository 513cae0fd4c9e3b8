// The board on its own through the built program: the owner's comments, the
// approval of a card and the team's card review, with a [team] of Zoë (lead)
// and Max (developer) and the fake Claude Code.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/support/fixture.h"
#include "testing/support/eventually.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using kelvo::testing::eventually;

// Posts cards, comments and approvals through the HTTP API, then checks the outcome in the API's
// replies, the database and the fake agent's log. Creating a card starts a review by itself, so
// ask() has to set the reply first. Reviews are one-shot runs whose prompt is the last argument of
// a start record, while texts for a card's session show up as input records; one_shots() and
// received() read one kind each. The last test links a card and a session directly in the database
// instead of waiting for a dispatch.
const std::string kReviewTeam =
    "[[team.members]]\nid = \"zoe\"\nname = \"Zoë\"\nrole = \"lead\"\n"
    "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";

class BoardReviewTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }

  void SetUp() override {
    rules(json::object{});
    CoreTest::SetUp();
    pid = text_of(add_project("repo", {{"kelvo.toml", kReviewTeam}}), "id");
    auto board = api->get("/api/v1/projects/" + pid + "/board");
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on with
    // empty ids.
    ASSERT_EQ(board.status, 200) << board.body;
    const auto view = board.json();
    // Whoever is not called Max is stored as zoe. This holds for a team of two; a third member
    // would overwrite the id.
    for (const auto& t : view.at("teammates").as_array())
      (text_of(t, "name") == "Max" ? max : zoe) = text_of(t, "id");
    ASSERT_FALSE(max.empty());
    ASSERT_FALSE(zoe.empty());
  }

  // The fake's reply rules, reread by each of its runs.
  void rules(const json::object& r) { std::ofstream(tmp / "rules.json") << json::serialize(r); }
  // Replaces the whole file with a single rule, so a reply set earlier no longer applies.
  void ask(const std::string& reply) { rules({{"ask", json::array{{{"match", ""}, {"reply", reply}}}}}); }

  json::object card(const std::string& body) {
    auto r = api->post("/api/v1/projects/" + pid + "/cards", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().as_object() : json::object{};
  }

  // Gives an empty list on a failed request without failing the test, so a poll simply tries
  // again.
  std::vector<std::pair<std::string, std::string>> comments(const std::string& card_id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = api->get("/api/v1/cards/" + card_id + "/comments");
    if (r.status != 200) return out;
    for (const auto& c : r.array()) out.emplace_back(text_of(c, "author"), text_of(c, "text"));
    return out;
  }

  // Takes the whole JSON body so that a caller can add fields such as send_back.
  Reply comment(const std::string& card_id, const std::string& body) {
    return api->post("/api/v1/cards/" + card_id + "/comments", body);
  }

  // The one-shot questions to the fake Claude Code: their argument lists.
  std::vector<std::vector<std::string>> one_shots() {
    // The size is tested first because argv[2] exists only from three arguments on. A run counts
    // when "-p" comes first and "sonnet" third.
    std::vector<std::vector<std::string>> out;
    for (const auto& start : agent_log_records(tmp / "agents.log", "start")) {
      std::vector<std::string> argv;
      for (const auto& a : start.at("argv").as_array()) argv.emplace_back(a.as_string());
      // Questions only: not chat processes, not title requests.
      if (argv.size() > 2 && argv[0] == "-p" && argv[2] == "sonnet") out.push_back(std::move(argv));
    }
    return out;
  }

  // The user texts the fake's chat processes received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& input : agent_log_records(tmp / "agents.log", "input")) {
      json::value line;
      // json::parse throws on text that is not JSON; such a record is skipped instead of ending
      // the test.
      try {
        line = json::parse(text_of(input, "text"));
      } catch (...) {
        continue;
      }
      if (!line.is_object() || text_of(line, "type") != "user") continue;
      const auto& content = line.at("message").at("content");
      std::string text;
      if (content.is_string()) {
        text = content.as_string();
      } else {
        // Joins the text blocks without a separator, so "a" and "b" give "ab"; blocks of other
        // types are left out.
        for (const auto& block : content.as_array())
          if (text_of(block, "type") == "text") text += text_of(block, "text");
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  // The card's comments (author, text) in the order they were written (the
  // list orders comments of one millisecond by their random ids).
  std::vector<std::pair<std::string, std::string>> written(const std::string& card_id) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((core->data_dir() / "kelvo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The program has the same database open, so a locked table is retried for up to 30 seconds.
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT author, text FROM card_comment WHERE card_id = ?1 ORDER BY rowid", -1,
                                 &st, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the id.
    sqlite3_bind_text(st, 1, card_id.c_str(), -1, SQLITE_TRANSIENT);
    // The column pointers hold only until the next step or the finalize, so both texts are copied
    // into strings right away.
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }


  std::string pid, max, zoe;
};

TEST_F(BoardReviewTest, TheTeamReviewsANewCardAndPicksItUp) {
  // The JSON sits behind a word of prose and names "MAX" in capitals, yet the comment is expected
  // under Max's id. So the object is picked out of the text and the name is matched without regard
  // to case.
  ask(R"(Sure. {"reply":"Looks clear to me","from":"MAX","ready":true})");
  const std::string id = text_of(card(R"({"title":"Fix login crash","body":"Empty password crashes the form."})"), "id");
  ASSERT_TRUE(eventually([&] { return comments(id).size() >= 3; })) << "no review";
  auto got = written(id);
  // The wait above saw at least three comments, so this only cuts and never pads the list.
  got.resize(3);  // a dispatch may add its own note after these
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {max, "Looks clear to me"},
                     {"kelvo", "Moved to ready by you."},
                     {"kelvo", "The team picked this up: it's clear enough to start."}}));
  // Checked as "not backlog" because a dispatch may already have taken the card on from ready.
  EXPECT_NE(text_of(api->get("/api/v1/projects/" + pid + "/board").json().at("cards").at(0), "status"), "backlog");

  const auto runs = one_shots();
  ASSERT_EQ(runs.size(), 1u);
  auto flag = std::find(runs[0].begin(), runs[0].end(), "--disallowedTools");
  // Both asserts come before the flag's value is read: the flag may be missing, or be the last
  // argument with nothing after it.
  ASSERT_NE(flag, runs[0].end());
  ASSERT_NE(flag + 1, runs[0].end());
  EXPECT_NE((flag + 1)->find("Read(/"), std::string::npos) << "the denied reads follow it";
  EXPECT_NE(runs[0].back().find("\nCard #1 (backlog): Fix login crash\n\nEmpty password crashes the form.\n"),
            std::string::npos);
}

TEST_F(BoardReviewTest, WithPickupOffCommentsWithinTheWaitMakeOneReviewAndTheCardStays) {
  // Switched off before the card exists, since its first review could otherwise move it.
  ASSERT_EQ(api->put("/api/v1/projects/" + pid + "/board/auto", R"({"on":false})").status, 200);
  // The reply still says ready, so it is the switch, not the answer, that keeps the card in the
  // backlog.
  ask(R"({"reply":"Noted both.","from":"Zoë","ready":true})");
  const std::string id = text_of(card(R"({"title":"Tidy the settings page"})"), "id");
  // The owner's comments on a card without a session: each asks for a
  // review, and those within the first review's wait join it.
  auto first = comment(id, R"({"text":"  first thought "})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(text_of(first.json(), "author"), "you");
  EXPECT_EQ(text_of(first.json(), "text"), "first thought");
  ASSERT_EQ(comment(id, R"({"text":"second thought"})").status, 200);
  // Three comments are the owner's two and the team's one. The new card and both comments each ask
  // for a review, yet one run is expected, with both thoughts in its prompt.
  ASSERT_TRUE(eventually([&] { return comments(id).size() >= 3; })) << "no review";
  EXPECT_EQ(comments(id).back(), (std::pair<std::string, std::string>{zoe, "Noted both."}));

  const auto runs = one_shots();
  ASSERT_EQ(runs.size(), 1u);
  const std::string& prompt = runs[0].back();
  EXPECT_NE(prompt.find("- Owner: first thought\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Owner: second thought\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n3. ready: always false\n"), std::string::npos);
  auto cards = api->get("/api/v1/projects/" + pid + "/board").json().at("cards");
  EXPECT_EQ(text_of(cards.at(0), "status"), "backlog");
  // A move would have added a note such as "Moved to ready by you.", making more than three.
  EXPECT_EQ(comments(id).size(), 3u) << "no move";
}

TEST_F(BoardReviewTest, SendingBackAndApprovingACardWithItsSession) {
  ask("Nothing to add.");  // the new card's review writes nothing
  const std::string id = text_of(card(R"({"title":"Fix login crash"})"), "id");
  const std::string session =
      text_of(create_session(json::serialize(json::object{
                  {"project_id", pid}, {"prompt", ""}, {"agent", "claude-code"}, {"mode", "chat"}})),
              "id");
  // The rows below are edited by hand, so the session's set-up has to be over first.
  wait_session(session, [](const json::object& s) { return text_of(s, "status") != "setting_up"; },
               "the session set up");
  // The link is stored on both sides: the card names its session and assignee, and the session
  // names its card and teammate.
  write_db("UPDATE card SET status = 'review', assignee = '" + max + "', session_id = '" + session +
           "' WHERE id = '" + id + "'");
  write_db("UPDATE session SET teammate_id = '" + max + "', card_id = '" + id + "' WHERE id = '" + session + "'");

  // Spaces alone count as empty, because the text is trimmed before it is checked.
  auto empty = comment(id, R"({"text":"   "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.title(), "the comment is empty");

  auto back = comment(id, R"({"text":"  please add tests ","send_back":true})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text_of(back.json(), "author"), "you");
  EXPECT_EQ(text_of(back.json(), "text"), "please add tests");
  EXPECT_EQ(text_of(back.json(), "kind"), "comment");
  EXPECT_EQ(read_db("SELECT status FROM card WHERE id = '" + id + "'"), "active");
  ASSERT_TRUE(eventually([&] { return !received().empty(); })) << "nothing reached the session";
  // The whole list is compared, so this also shows that the session's empty prompt sent no text of
  // its own.
  EXPECT_EQ(received(),
            std::vector<std::string>{"The owner commented on card #1 and sent it back to you:\n\nplease add tests"});

  const std::string target = "/api/v1/cards/" + id + "/approve";
  auto approved = api->post_empty(target);
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto done = approved.json().as_object();
  EXPECT_EQ(text_of(done, "status"), "done");
  // to_number accepts an integer as well as a floating-point JSON number, so the check does not
  // depend on how -1 is written.
  EXPECT_EQ(done.at("position").to_number<double>(), -1);
  EXPECT_EQ(done.at("done_at"), done.at("updated_at"));
  EXPECT_TRUE(done.at("blocked").is_null());
  EXPECT_EQ(text_of(done, "session_id"), session);
  EXPECT_EQ(comments(id).back(), (std::pair<std::string, std::string>{"kelvo", "Approved."}));
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'card_approved'"), "1");
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; })) << "no reflection request";
  EXPECT_TRUE(received()[1].starts_with("The owner approved card #1. Before you finish: call `remember`"))
      << received()[1];

  // The card is done by now, so a second approval is refused and must leave the usage count at 1.
  auto again = api->post_empty(target);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.title(), "only cards in review can be approved");
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'card_approved'"), "1");
}

}  // namespace
}  // namespace kelvo::e2e
