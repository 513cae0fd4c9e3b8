// The project's lead at work through the built binary: card assistance in a
// one-shot prompt and the owner's lasting chat with the lead, on a repository
// whose [team] is Zoë (lead) and Max (developer), with the fake Claude Code
// answering by the rules each step writes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Calls the board's HTTP API and judges the lead by what it leaves behind: card comments, new
// cards, database rows and the fake agent's log. An assist request is answered before the agent is
// done, so the tests poll the comments for the outcome, and the log for chat texts. In the card
// test rules.json is rewritten ahead of the request it is meant for. SetUp() leaves the project id
// and the map of teammate ids, by which both tests recognise Zoë.
const std::string kLeadTeam =
    "[[team.members]]\nid = \"zoe\"\nname = \"Zoë\"\nrole = \"lead\"\n"
    "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";

class BoardLeadTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }

  void SetUp() override {
    // Written ahead of the base set-up so that the file named in core_options() exists from the
    // start; later steps overwrite it.
    rules("{}");
    CoreTest::SetUp();
    pid = text_of(add_project("repo", {{"README.md", "hi\n"}, {"kelvo.toml", kLeadTeam}}), "id");
    // Reading the board brings the roster in line with [team].
    auto board = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(board.status, 200) << board.body;
    // Held in a named value so that the array outlives the loop over it.
    const json::value view = board.json();
    for (const auto& t : view.at("teammates").as_array()) ids[text_of(t, "name")] = text_of(t, "id");
  }

  // The fake's reply rules from the next question on.
  void rules(const std::string& text) { std::ofstream(tmp / "rules.json") << text; }

  std::vector<json::object> records(const std::string& event) { return agent_log_records(tmp / "agents.log", event); }

  // "author: text" of the card's comments, oldest first.
  std::vector<std::string> comments(const std::string& card_id) {
    // A status other than 200 fails the test without stopping it and gives an empty list, so an
    // error body is not read as an array.
    auto r = api->get("/api/v1/cards/" + card_id + "/comments");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (r.status == 200)
      for (const auto& c : r.array()) out.push_back(text_of(c, "author") + ": " + text_of(c, "text"));
    return out;
  }

  bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  // Waits until the card has the comment `item`; gives them all.
  std::vector<std::string> wait_comment(const std::string& card_id, const std::string& item) {
    // Declared outside the lambda so that the comments of the last poll can go into the failure
    // message.
    std::vector<std::string> last;
    if (!eventually([&] { return has(last = comments(card_id), item); })) {
      std::string seen;
      for (const auto& c : last) seen += "\n  " + c;
      ADD_FAILURE() << "never saw \"" << item << "\"; comments:" << seen;
    }
    return last;
  }

  // The action goes into the body unescaped, so it must hold no quote or backslash: split gives
  // {"action":"split"}.
  Reply assist(const std::string& card_id, const std::string& action) {
    return api->post("/api/v1/cards/" + card_id + "/assist", R"({"action":")" + action + "\"}");
  }

  // The process ids of the chat processes that received a user text `text`.
  std::vector<std::int64_t> received(const std::string& text) {
    std::vector<std::int64_t> pids;
    for (const auto& r : records("input")) {
      // The record's text is itself a line of JSON, hence the second parse. Its content is either
      // a plain string or a list of blocks, of which the first is read.
      json::value line = json::parse(text_of(r, "text"));
      if (text_of(line, "type") != "user") continue;
      const json::value& content = line.at("message").at("content");
      const std::string got = content.is_string() ? std::string(content.as_string())
                                                  : text_of(content.as_array().at(0), "text");
      if (got == text) pids.push_back(r.at("pid").as_int64());
    }
    return pids;
  }

  std::string pid;
  std::map<std::string, std::string> ids;  // teammate name -> id
};

// One card goes through a split, a refused action and three failing grills. Each failure has its
// own wording, so a wait cannot be met by the comment of an earlier step.
TEST_F(BoardLeadTest, TheLeadSplitsGrillsAndReportsFailuresOnTheCard) {
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login crash"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string card = text_of(created.json(), "id");
  ASSERT_EQ(created.json().at("number"), 1);
  const std::string zoe = ids["Zoë"];
  ASSERT_FALSE(zoe.empty());

  // Prose comes before the array, one entry has an empty title and one has no body. Two cards are
  // expected: A becomes #2 and B becomes #3, so the untitled entry is dropped without using up a
  // number.
  const std::string reply = R"(Here:
[{"title":"A","body":"x"},{"title":""},{"title":"B"}])";
  const json::object split_rule{{"match", "Split this card"}, {"reply", reply}};
  rules(json::serialize(json::object{{"ask", json::array{split_rule}}}));
  auto split = assist(card, "split");
  EXPECT_EQ(split.status, 202) << split.body;
  EXPECT_TRUE(split.body.empty());
  // Checked without waiting: the progress note must already be there when the 202 arrives. The
  // result comes later, under the lead's id instead of "kelvo".
  EXPECT_TRUE(has(comments(card), "kelvo: Zoë is splitting this card…"));
  wait_comment(card, zoe + ": Split into 2 cards in the backlog:\n- #2 A\n- #3 B");
  std::vector<std::string> made;
  const json::value board = api->get("/api/v1/projects/" + pid + "/board").json();
  // Flattens each card but the original to number, title, body, status and creator. B has no body,
  // which leaves two spaces in "3 B  backlog".
  for (const auto& c : board.at("cards").as_array())
    if (text_of(c, "id") != card)
      made.push_back(json::serialize(c.at("number")) + " " + text_of(c, "title") + " " + text_of(c, "body") + " " +
                     text_of(c, "status") + " " + text_of(c, "created_by"));
  EXPECT_EQ(made, (std::vector<std::string>{"2 A x backlog " + zoe, "3 B  backlog " + zoe}));

  // Differs from the real action only in its capital letter, so action names are case-sensitive.
  auto refused = assist(card, "Grill");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.title(), "unknown action Grill");

  rules(R"({"ask": [{"match": "Grill this card", "blank": true}]})");
  EXPECT_EQ(assist(card, "grill").status, 202);
  EXPECT_TRUE(has(comments(card), "kelvo: Zoë is grilling this card…"));
  wait_comment(card, "kelvo: That didn't work: no answer");

  rules(R"({"ask": [{"match": "Grill this card", "fail": "boom"}]})");
  EXPECT_EQ(assist(card, "grill").status, 202);
  wait_comment(card, "kelvo: That didn't work: boom");

  // Without a login the real program says why on its output only.
  rules(R"({"ask": [{"match": "Grill this card", "replay": "claude-print-not-logged-in"}]})");
  EXPECT_EQ(assist(card, "grill").status, 202);
  wait_comment(card, "kelvo: That didn't work: Not logged in \u00b7 Please run /login");
}

TEST_F(BoardLeadTest, TheOwnerChatsWithTheLeadInOneSession) {
  // A project without a team has no lead to talk to.
  const std::string bare = text_of(add_project("bare"), "id");
  auto refused = api->post("/api/v1/projects/" + bare + "/lead-chat", R"({"text":"hi"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.title(), "set up the team first; it needs a lead");
  // The refused message left no session behind, and a project without one answers null, not an
  // error.
  EXPECT_EQ(api->get("/api/v1/projects/" + bare + "/lead-chat").body, R"({"session_id":null})");

  auto first = api->post("/api/v1/projects/" + pid + "/lead-chat", R"({"text":"hi"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = text_of(first.json(), "session_id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(api->get("/api/v1/projects/" + pid + "/lead-chat").body, R"({"session_id":")" + id + "\"}");
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'session_lead'"), "1");
  EXPECT_EQ(read_db("SELECT teammate_id FROM session WHERE id = '" + id + "'"), ids["Zoë"]);
  // Once the text has arrived the chat process is running, so its start record can be searched
  // below.
  ASSERT_TRUE(eventually([&] { return !received("hi").empty(); })) << read_file(tmp / "agents.log");

  // The lead's place on the board reaches the agent through its context.
  std::string context;
  for (const auto& start : records("start")) {
    const auto& argv = start.at("argv").as_array();
    // The bound i + 1 keeps argv[i + 1] in range, also for an empty list. If the flag is missing,
    // context stays empty and the checks below fail.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--append-system-prompt") context = std::string(argv[i + 1].as_string());
  }
  EXPECT_NE(context.find("## You\nYou are Zoë, the lead of this project's team. The owner talks with you about the "
                         "board"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("- Max ("), std::string::npos) << context;

  auto second = api->post("/api/v1/projects/" + pid + "/lead-chat", R"({"text":"next"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(text_of(second.json(), "session_id"), id);
  ASSERT_TRUE(eventually([&] { return !received("next").empty(); })) << read_file(tmp / "agents.log");
  // These are lists of process ids: equal lists mean that the process which took "hi" also took
  // "next", with no second one started.
  EXPECT_EQ(received("next"), received("hi"));
  // Still 1 after two messages, so the second did not add to the count. The single session row
  // also shows that the refused chat of the bare project made none.
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'team_chat'"), "1");
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM session"), "1");
}

}  // namespace
}  // namespace kelvo::e2e
