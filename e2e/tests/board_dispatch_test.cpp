// Dispatch of a Ready card to a teammate and its hand-in when the card
// session finishes a turn, through the built program, on a repository whose
// kelvo.toml names a lead (Zoë) and a developer (Max).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/git_hold.h"
#include "e2e/support/ws_events.h"
#include "testing/support/pids.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using Comments = std::vector<std::pair<std::string, std::string>>;  // (author, text)

const std::string kDispatchTeam =
    "[[team.members]]\nid = \"zoe\"\nname = \"Zo\u00eb\"\nrole = \"lead\"\n"
    "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";

class BoardDispatchTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    CoreOptions options;
    options.env = {{"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
                   {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}};
    return options;
  }

  void SetUp() override {
    CoreTest::SetUp();
    auto project = add_project("repo", {{"README.md", "hi\n"}});
    pid = text_of(project, "id");
    std::ofstream(fs::path(text_of(project, "root_path")) / "kelvo.toml") << kDispatchTeam;
    // The board's first read mirrors [team] into the roster.
    const json::object first = board();
    for (const auto& t : first.at("teammates").as_array()) ids[text_of(t, "name")] = text_of(t, "id");
    ASSERT_EQ(ids.size(), 2u);
  }

  json::object board() {
    auto r = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().as_object() : json::object{};
  }
  static json::object find(const json::object& b, const std::string& list, const std::string& key,
                           const std::string& value) {
    for (const auto& v : b.at(list).as_array())
      if (text_of(v, key) == value) return v.as_object();
    return {};
  }
  std::string ready_card(const std::string& title) {
    auto r = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":")" + title + R"(","status":"ready"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? text_of(r.json(), "id") : "";
  }
  Comments comments(const std::string& card_id) {
    Comments out;
    auto r = api->get("/api/v1/cards/" + card_id + "/comments");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return out;
    const json::value list = r.json();
    for (const auto& c : list.as_array()) out.emplace_back(text_of(c, "author"), text_of(c, "text"));
    return out;
  }
  // The board once the card has left `from`.
  json::object board_once_moved(const std::string& card_id, const std::string& from) {
    json::object b;
    EXPECT_TRUE(eventually([&] {
      b = board();
      return text_of(find(b, "cards", "id", card_id), "status") != from;
    })) << "the card stayed " << from;
    return b;
  }
  // The user texts the agents received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& r : agent_log_records(tmp / "agents.log", "input")) {
      const json::value line = json::parse(r.at("text").as_string());
      if (text_of(line, "type") == "user") out.push_back(text_of(line.at("message").at("content").at(0), "text"));
    }
    return out;
  }
  // The card once it waits for the owner.
  json::object blocked_card(const std::string& card_id) {
    json::object card;
    EXPECT_TRUE(eventually([&] {
      card = find(board(), "cards", "id", card_id);
      return card.contains("blocked") && !card.at("blocked").is_null();
    })) << json::serialize(card);
    return card;
  }
  // The name of the teammate a card is assigned to.
  std::string assignee_name(const json::object& card) {
    for (const auto& [name, id] : ids)
      if (id == text_of(card, "assignee")) return name;
    return "";
  }
  std::string used(const std::string& key) {
    const std::string n = read_db("SELECT n FROM usage_count WHERE key = '" + key + "'");
    return n.empty() ? "0" : n;
  }

  std::string pid;
  std::map<std::string, std::string> ids;  // teammate name -> id
};

TEST_F(BoardDispatchTest, AReadyCardGoesToMaxAndComesBackForReviewWithHisReply) {
  // The turn answers once the test has seen the card taken.
  const fs::path go = tmp / "go";
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"chat", json::array{json::object{{"match", "Card #1"}, {"reply", "  Done: fixed it  "}, {"wait", go.string()}}}}});
  const std::string id = ready_card("Fix login crash");

  // Taken: active, Max's, in a session of its own, Max working.
  json::object b = board_once_moved(id, "ready");
  json::object card = find(b, "cards", "id", id);
  ASSERT_EQ(text_of(card, "status"), "active") << json::serialize(card);
  EXPECT_EQ(text_of(card, "assignee"), ids["Max"]);
  const std::string session_id = text_of(card, "session_id");
  ASSERT_FALSE(session_id.empty());
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "working");
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Zo\u00eb"), "state"), "free");
  EXPECT_EQ(text_of(session(session_id), "title"), "#1 Fix login crash");
  EXPECT_EQ(read_db("SELECT teammate_id || ' ' || card_id FROM session WHERE id = '" + session_id + "'"),
            ids["Max"] + " " + id);
  EXPECT_EQ(used("session_card"), "1");
  EXPECT_EQ(used("card_started"), "1");

  // Handed in once the session finished its turn.
  std::ofstream{go};
  b = board_once_moved(id, "active");
  card = find(b, "cards", "id", id);
  EXPECT_EQ(text_of(card, "status"), "review");
  EXPECT_EQ(text_of(card, "assignee"), ids["Max"]);
  EXPECT_EQ(text_of(card, "session_id"), session_id);
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "free");
  EXPECT_EQ(comments(id), (Comments{{"kelvo", "Max took this card."},
                                    {ids["Max"], "Done: fixed it"},
                                    {"kelvo", "Max finished a turn; it's ready for you to review."}}));

  const auto inputs = agent_log_records(tmp / "agents.log", "input");
  ASSERT_FALSE(inputs.empty());
  const json::value first = json::parse(inputs.front().at("text").as_string());
  EXPECT_EQ(first.at("message").at("content").at(0).at("text").as_string(), "Card #1: Fix login crash");
  // The session's context names the card and who works it.
  const auto starts = agent_log_records(tmp / "agents.log", "start");
  ASSERT_FALSE(starts.empty());
  std::string context;
  const auto& argv = starts.front().at("argv").as_array();
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i].as_string() == "--append-system-prompt") context = std::string(argv[i + 1].as_string());
  }
  EXPECT_NE(context.find("You are Max, the "), std::string::npos) << context;
  EXPECT_NE(context.find("you took card #1 from it."), std::string::npos) << context;
}

// The owner comments while Max works the card: Claude Code takes the
// comment once that turn has ended and works on it in a turn of its own.
// The card stays active through both turns, is handed in once, at the end
// of the second, and that turn's reply is Max's comment.
TEST_F(BoardDispatchTest, TheOwnersCommentDuringATurnIsWorkedBeforeTheCardIsHandedIn) {
  const fs::path go = tmp / "go";
  const fs::path go_comment = tmp / "go-comment";
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"chat", json::array{json::object{{"match", "Card #1"}, {"reply", "Started on it."}, {"wait", go.string()}},
                           json::object{{"match", "The owner commented"},
                                        {"reply", "Added the tests as you asked."},
                                        {"wait", go_comment.string()}}}}});
  const std::string id = ready_card("Fix login crash");
  const std::string session_id = text_of(find(board_once_moved(id, "ready"), "cards", "id", id), "session_id");
  ASSERT_FALSE(session_id.empty());
  EventStream events(*core);
  // Max has the card's prompt (the session is set up and its turn under
  // way) before the owner comments.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : agent_log_records(tmp / "agents.log", "input"))
      if (text_of(r, "text").find("Card #1") != std::string::npos) return true;
    return false;
  })) << read_file(tmp / "agents.log");

  auto commented = api->post("/api/v1/cards/" + id + "/comments", R"({"text":"please add tests"})");
  ASSERT_EQ(commented.status, 200) << commented.body;
  std::ofstream{go};
  // The first turn's end, then the comment's turn is let go.
  std::vector<std::string> seen;
  const auto record = [&](const json::object& e) {
    const json::value* data = e.if_contains("data");
    if (!data || !data->is_object() || text_of(*data, "session_id") != session_id) return;
    if (text_of(e, "type") == "chat_item" && text_of(data->at("item"), "kind") == "turn_end") seen.push_back("turn_end");
    if (text_of(e, "type") == "session_attention") seen.push_back(text_of(*data, "kind"));
  };
  for (const auto& e : events.until("chat_item", [&](const json::object& e) {
         return text_of(e.at("data"), "session_id") == session_id &&
                text_of(e.at("data").at("item"), "kind") == "turn_end";
       })) {
    record(e);
  }
  EXPECT_EQ(text_of(find(board(), "cards", "id", id), "status"), "active");
  std::ofstream{go_comment};
  for (const auto& e : events.until("session_attention", [&](const json::object& e) {
         return text_of(e.at("data"), "session_id") == session_id;
       })) {
    record(e);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"turn_end", "turn_end", "finished"}));

  const json::object b = board_once_moved(id, "active");
  EXPECT_EQ(text_of(find(b, "cards", "id", id), "status"), "review");
  EXPECT_EQ(comments(id), (Comments{{"kelvo", "Max took this card."},
                                    {"you", "please add tests"},
                                    {ids["Max"], "Added the tests as you asked."},
                                    {"kelvo", "Max finished a turn; it's ready for you to review."}}));
}

// Nothing talks to the agent of a done card again once its reflection turn
// has ended, nor to a deleted card's: their processes are let go. A message
// to such a session starts one again, in the same conversation.
TEST_F(BoardDispatchTest, TheAgentsOfDoneAndDeletedCardsAreLetGoAndAMessageResumesThem) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done"}]})";
  // The chat process started in a session's worktree: its start record.
  const auto agent_of = [&](const std::string& session_id) {
    const std::string worktree = text_of(session(session_id), "worktree_path");
    json::object found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : agent_log_records(tmp / "agents.log", "start"))
        if (text_of(r, "cwd") == worktree) found = r;
      return !found.empty();
    })) << "no agent in " << worktree;
    return found;
  };
  const auto exited = [&](const json::object& start) {
    return eventually([&] {
      for (const auto& r : agent_log_records(tmp / "agents.log", "exit"))
        if (r.at("pid") == start.at("pid")) return true;
      return false;
    });
  };
  const auto reviewed = [&](const std::string& card_id) {
    return eventually([&] { return text_of(find(board(), "cards", "id", card_id), "status") == "review"; });
  };

  const std::string done_id = ready_card("Fix login crash");
  ASSERT_TRUE(reviewed(done_id));
  const std::string done_session = text_of(find(board(), "cards", "id", done_id), "session_id");
  const json::object done_agent = agent_of(done_session);
  const std::string deleted_id = ready_card("Add logout");
  ASSERT_EQ(api->post_empty("/api/v1/cards/" + done_id + "/approve").status, 200);
  // The reflection turn ends, then the process goes.
  EXPECT_TRUE(exited(done_agent)) << read_file(tmp / "agents.log");
  ASSERT_TRUE(reviewed(deleted_id));
  const std::string deleted_session = text_of(find(board(), "cards", "id", deleted_id), "session_id");
  const json::object deleted_agent = agent_of(deleted_session);
  auto deleted = api->send("DELETE", "/api/v1/cards/" + deleted_id);
  ASSERT_LT(deleted.status, 300) << deleted.body;
  EXPECT_TRUE(exited(deleted_agent)) << read_file(tmp / "agents.log");
  for (const std::string& s : {done_session, deleted_session}) EXPECT_EQ(text_of(session(s), "status"), "idle");

  auto asked = api->post("/api/v1/sessions/" + done_session + "/input", R"({"text":"what did you learn?"})");
  ASSERT_EQ(asked.status, 204) << asked.body;
  EXPECT_TRUE(eventually([&] {
    auto items = api->get("/api/v1/sessions/" + done_session + "/chat").json().as_array();
    return !items.empty() && text_of(items.back(), "kind") == "turn_end";
  }));
  std::vector<json::object> starts;
  for (const auto& r : agent_log_records(tmp / "agents.log", "start"))
    if (text_of(r, "cwd") == text_of(session(done_session), "worktree_path")) starts.push_back(r);
  ASSERT_EQ(starts.size(), 2u);
  const auto& first = starts[0].at("argv").as_array();
  const auto& again = starts[1].at("argv").as_array();
  EXPECT_EQ(again[again.size() - 2].as_string(), "--resume");
  EXPECT_EQ(again.back(), first.back());
}

// A card deleted while its agent is in a turn that reads no input (a long
// tool call): the stop never reaches the agent, and its process is ended
// after a grace time all the same; the session reads idle, its turn told as
// stopped.
TEST_F(BoardDispatchTest, TheAgentOfACardDeletedMidTurnIsEndedEvenIfItReadsNothing) {
  // The turn waits for a file that never comes, reading nothing meanwhile.
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"chat", json::array{json::object{{"match", "Card #1"}, {"reply", "Done"}, {"wait", (tmp / "never").string()}}}}});
  const std::string id = ready_card("Fix login crash");
  const std::string session_id = text_of(find(board_once_moved(id, "ready"), "cards", "id", id), "session_id");
  ASSERT_FALSE(session_id.empty());
  // The agent read the card's prompt and is in its turn.
  std::int64_t agent = 0;
  ASSERT_TRUE(eventually([&] {
    auto inputs = agent_log_records(tmp / "agents.log", "input");
    if (inputs.empty()) return false;
    agent = inputs.front().at("pid").as_int64();
    return true;
  })) << read_file(tmp / "agents.log");
  ASSERT_TRUE(testing::pid_running(static_cast<pid_t>(agent)));

  auto deleted = api->send("DELETE", "/api/v1/cards/" + id);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(eventually([&] { return !testing::pid_running(static_cast<pid_t>(agent)); }))
      << "the agent " << agent << " outlived its deleted card";
  const json::object after =
      wait_session(session_id, [](const json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
  EXPECT_TRUE(after.at("last_error").is_null()) << json::serialize(after);
  const json::array items = api->get("/api/v1/sessions/" + session_id + "/chat").json().as_array();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(text_of(items.back(), "kind"), "turn_end");
  EXPECT_EQ(text_of(items.back(), "message"), "Stopped.");
}

// The whole road of an owner's card: the team's review finds it clear and
// moves it to Ready, dispatch gives it to Max, his turn hands it in, the
// owner sends it back with a comment, the next turn hands it in again, and
// the owner approves it.
TEST_F(BoardDispatchTest, AnOwnersCardGoesFromBacklogToDoneThroughTheTeam) {
  std::ofstream(tmp / "rules.json")
      << R"({"ask": [{"match": "", "reply": "Sure. {\"reply\":\"Looks clear to me\",\"from\":\"MAX\",\"ready\":true}"}],)"
      << R"( "chat": [{"match": "", "reply": "Done"}]})";
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login crash"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  const auto status_is = [&](const std::string& status) {
    return eventually([&] { return text_of(find(board(), "cards", "id", id), "status") == status; });
  };
  ASSERT_TRUE(status_is("review")) << json::serialize(find(board(), "cards", "id", id));
  EXPECT_EQ(comments(id), (Comments{{ids["Max"], "Looks clear to me"},
                                    {"kelvo", "Moved to ready by you."},
                                    {"kelvo", "The team picked this up: it's clear enough to start."},
                                    {"kelvo", "Max took this card."},
                                    {ids["Max"], "Done"},
                                    {"kelvo", "Max finished a turn; it's ready for you to review."}}));

  // The user texts the card session received, in order.
  const auto received = [&] {
    std::vector<std::string> out;
    for (const auto& r : agent_log_records(tmp / "agents.log", "input")) {
      const json::value line = json::parse(r.at("text").as_string());
      if (text_of(line, "type") == "user") out.push_back(text_of(line.at("message").at("content").at(0), "text"));
    }
    return out;
  };
  auto sent_back =
      api->post("/api/v1/cards/" + id + "/comments", R"({"text":"  please add tests ","send_back":true})");
  ASSERT_EQ(sent_back.status, 200) << sent_back.body;
  EXPECT_EQ(text_of(sent_back.json(), "author") + "|" + text_of(sent_back.json(), "text"), "you|please add tests");
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
  EXPECT_EQ(received()[1], "The owner commented on card #1 and sent it back to you:\n\nplease add tests");
  ASSERT_TRUE(status_is("review"));

  auto approved = api->post_empty("/api/v1/cards/" + id + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const json::value card = approved.json();
  EXPECT_EQ(text_of(card, "status"), "done");
  EXPECT_EQ(card.at("position").to_number<double>(), -1.0);
  EXPECT_EQ(card.at("done_at"), card.at("updated_at"));
  EXPECT_EQ(comments(id).back(), (std::pair<std::string, std::string>{"kelvo", "Approved."}));
  ASSERT_TRUE(eventually([&] { return received().size() >= 3; }));
  EXPECT_EQ(received()[2].rfind("The owner approved card #1. Before you finish: call `remember`", 0), 0u)
      << received()[2];
  EXPECT_EQ(used("card_approved"), "1");
  auto again = api->post_empty("/api/v1/cards/" + id + "/approve");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.title(), "only cards in review can be approved");
}

// A turn that fails (Claude Code without a login, as the real program
// answers) hands nothing in: the card stays Max's and waits for the owner
// with the failure, and the owner's comment sends it back to him.
TEST_F(BoardDispatchTest, AFailedTurnKeepsTheCardWaitingForTheOwner) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #1", "replay": "claude-chat-not-logged-in"}]})";
  const std::string id = ready_card("Fix login crash");

  json::object card;
  json::object b;
  ASSERT_TRUE(eventually([&] {
    b = board();
    card = find(b, "cards", "id", id);
    return card.contains("blocked") && !card.at("blocked").is_null();
  })) << json::serialize(card);
  EXPECT_EQ(text_of(card, "status"), "active");
  EXPECT_EQ(text_of(card, "blocked"), not_logged_in);
  EXPECT_EQ(text_of(card, "assignee"), ids["Max"]);
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "needs_you");
  const Comments failed{{"kelvo", "Max took this card."}, {ids["Max"], not_logged_in}};
  EXPECT_EQ(comments(id), failed);

  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done after login"}]})";
  auto answered = api->post("/api/v1/cards/" + id + "/comments", R"({"text":"I logged in, try again"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  b = board_once_moved(id, "active");
  card = find(b, "cards", "id", id);
  EXPECT_EQ(text_of(card, "status"), "review");
  EXPECT_TRUE(card.at("blocked").is_null());
  Comments handed_in = failed;
  handed_in.insert(handed_in.end(), {{"you", "I logged in, try again"},
                                     {ids["Max"], "Done after login"},
                                     {"kelvo", "Max finished a turn; it's ready for you to review."}});
  EXPECT_EQ(comments(id), handed_in);
}

// Max's agent dies in the middle of his turn, which so never ends: the card
// waits for the owner with the reason, as after a failed turn, instead of
// staying Active on a turn nobody works on; the owner's comment carries on.
TEST_F(BoardDispatchTest, ATurnCutOffByTheAgentsDeathWaitsForTheOwner) {
  const std::string died = "The agent exited (code 1): fatal: boom";
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #1", "play": "crash"}]})";
  const std::string id = ready_card("Fix login crash");

  json::object card;
  json::object b;
  ASSERT_TRUE(eventually([&] {
    b = board();
    card = find(b, "cards", "id", id);
    return card.contains("blocked") && !card.at("blocked").is_null();
  })) << json::serialize(card);
  EXPECT_EQ(text_of(card, "status"), "active");
  EXPECT_EQ(text_of(card, "blocked"), died);
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "needs_you");
  const Comments cut{{"kelvo", "Max took this card."}, {ids["Max"], died}};
  EXPECT_EQ(comments(id), cut);

  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done at last"}]})";
  auto answered = api->post("/api/v1/cards/" + id + "/comments", R"({"text":"try again"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  b = board_once_moved(id, "active");
  EXPECT_EQ(text_of(find(b, "cards", "id", id), "status"), "review");
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "free");
}

// A card waits for the owner after its teammate's turn was cut off.
// Whatever starts the teammate's next turn, a message to the card's session
// or a resume of it, the card follows that turn as it follows the turn of
// an owner's comment: its teammate's work again while the turn runs, and
// handed in at its end.
TEST_F(BoardDispatchTest, ACardWaitingAfterACutOffTurnFollowsTheNextTurnHoweverItStarts) {
  const std::string died = "The agent exited (code 1): fatal: boom";
  for (const std::string how : {"input", "resume"}) {
    SCOPED_TRACE(how);
    std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #", "play": "crash"}]})";
    const std::string id = ready_card("Fix it by " + how);
    json::object card = blocked_card(id);
    ASSERT_EQ(text_of(card, "blocked"), died);
    const std::string session_id = text_of(card, "session_id");
    const std::string mate = assignee_name(card);
    ASSERT_FALSE(mate.empty()) << json::serialize(card);
    ASSERT_EQ(text_of(find(board(), "teammates", "name", mate), "state"), "needs_you");

    const fs::path go = tmp / ("go-" + how);
    std::ofstream(tmp / "rules.json") << json::serialize(json::object{
        {"chat", json::array{json::object{{"match", ""}, {"reply", "Done this time"}, {"wait", go.string()}}}}});
    const std::size_t before = received().size();
    if (how == "input") {
      auto sent = api->post("/api/v1/sessions/" + session_id + "/input", R"({"text":"please go on"})");
      ASSERT_EQ(sent.status, 204) << sent.body;
    } else {
      auto resumed = api->post_empty("/api/v1/sessions/" + session_id + "/resume");
      ASSERT_EQ(resumed.status, 200) << resumed.body;
    }
    // The turn runs: the card is its teammate's work again.
    ASSERT_TRUE(eventually([&] { return received().size() > before; })) << read_file(tmp / "agents.log");
    card = find(board(), "cards", "id", id);
    EXPECT_EQ(text_of(card, "status"), "active");
    EXPECT_TRUE(card.at("blocked").is_null()) << json::serialize(card);
    EXPECT_EQ(text_of(find(board(), "teammates", "name", mate), "state"), "working");
    if (how == "resume") {
      EXPECT_EQ(received().back(), "Your last turn on card #" + std::to_string(card.at("number").to_number<int>()) +
                                       " ended before its work was done: " + died +
                                       "\n\nThe owner resumed you: carry on where you left off.");
    }

    std::ofstream{go};
    const json::object b = board_once_moved(id, "active");
    EXPECT_EQ(text_of(find(b, "cards", "id", id), "status"), "review");
    EXPECT_EQ(text_of(find(b, "teammates", "name", mate), "state"), "free");
    const Comments said = comments(id);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], (std::pair<std::string, std::string>{ids[mate], "Done this time"}));
  }
}

// Max's turn fails while the owner's comment waits behind it: the failure
// is told as any failed turn's (the session's error, and an `error`
// attention), and Max works the comment next, so the card follows that
// turn rather than the failed one: it stays his work while the comment's
// turn runs (the failure's look at the card comes during it: Zoë's card,
// whose turn ends after the failure, is handed in first) and is handed in
// at its end.
TEST_F(BoardDispatchTest, AFailedTurnWithACommentBehindItIsToldAndTheCardFollowsTheComment) {
  const std::string not_logged_in = "Not logged in \u00b7 Please run /login";
  const fs::path go_max = tmp / "go-max";
  const fs::path go_zoe = tmp / "go-zoe";
  const fs::path go_comment = tmp / "go-comment";
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"chat", json::array{json::object{{"match", "Card #1"},
                                        {"replay", "claude-chat-not-logged-in"},
                                        {"wait", go_max.string()}},
                           json::object{{"match", "Card #2"}, {"reply", "Zoe's done"}, {"wait", go_zoe.string()}},
                           json::object{{"match", "The owner commented"},
                                        {"reply", "Fixed after all"},
                                        {"wait", go_comment.string()}}}}});
  const auto pinned = [&](const std::string& title, const std::string& mate) {
    auto r = api->post("/api/v1/projects/" + pid + "/cards",
                       json::serialize(json::object{{"title", title}, {"status", "ready"}, {"assignee", ids[mate]}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? text_of(r.json(), "id") : "";
  };
  const std::string max_card = pinned("Fix login crash", "Max");
  const std::string zoe_card = pinned("Plan the release", "Zo\u00eb");
  ASSERT_TRUE(eventually([&] {
    int prompts = 0;
    for (const std::string& text : received()) prompts += text.rfind("Card #", 0) == 0;
    return prompts == 2;
  })) << read_file(tmp / "agents.log");
  const std::string session_id = text_of(find(board(), "cards", "id", max_card), "session_id");
  auto commented = api->post("/api/v1/cards/" + max_card + "/comments", R"({"text":"please fix"})");
  ASSERT_EQ(commented.status, 200) << commented.body;

  EventStream events(*core);
  std::ofstream{go_max};
  const auto told = events.until("session_attention", [&](const json::object& e) {
    return text_of(e.at("data"), "session_id") == session_id;
  });
  ASSERT_FALSE(told.empty()) << "the failed turn was not told";
  EXPECT_EQ(text_of(told.back().at("data"), "kind"), "error");
  EXPECT_EQ(text_of(told.back().at("data"), "body"), not_logged_in);
  const json::object working = session(session_id);
  EXPECT_EQ(text_of(working, "status"), "running");
  EXPECT_EQ(text_of(working, "last_error"), not_logged_in);

  std::ofstream{go_zoe};
  board_once_moved(zoe_card, "active");
  json::object card = find(board(), "cards", "id", max_card);
  EXPECT_EQ(text_of(card, "status"), "active");
  EXPECT_TRUE(card.at("blocked").is_null()) << json::serialize(card);

  std::ofstream{go_comment};
  const json::object b = board_once_moved(max_card, "active");
  EXPECT_EQ(text_of(find(b, "cards", "id", max_card), "status"), "review");
  EXPECT_EQ(comments(max_card), (Comments{{"kelvo", "Max took this card."},
                                          {"you", "please fix"},
                                          {ids["Max"], "Fixed after all"},
                                          {"kelvo", "Max finished a turn; it's ready for you to review."}}));
}

// A team saved after a Ready card was made takes the card, as a move of the
// card to Ready would have it taken.
TEST_F(BoardDispatchTest, ATeamSavedAfterAReadyCardTakesIt) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done"}]})";
  const std::string solo = text_of(add_project("solo", {{"README.md", "hi\n"}}), "id");
  auto created = api->post("/api/v1/projects/" + solo + "/cards", R"({"title":"Tidy up","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  // Nobody takes it: the project has no team yet. Passes run one at a
  // time, in turn: once a card of the other project asked for later is
  // taken, the pass for this one is over.
  const std::string other = ready_card("Fix login crash");
  board_once_moved(other, "ready");
  ASSERT_EQ(read_db("SELECT status FROM card WHERE id = '" + id + "'"), "ready");

  auto saved = api->put("/api/v1/projects/" + solo + "/team-config",
                        R"({"members":[{"name":"Ada","role":"developer"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(eventually([&] { return read_db("SELECT status FROM card WHERE id = '" + id + "'") != "ready"; }));
  EXPECT_EQ(read_db("SELECT status FROM card WHERE id = '" + id + "'"), "active");
}

// A team written into kelvo.toml by hand while a Ready card waits for
// want of one: the board read that brings it onto the roster lets it take
// the card.
TEST_F(BoardDispatchTest, ATeamWrittenIntoKelvoTomlByHandTakesAWaitingCard) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done"}]})";
  const json::object solo = add_project("solo", {{"README.md", "hi\n"}});
  const std::string solo_id = text_of(solo, "id");
  auto created = api->post("/api/v1/projects/" + solo_id + "/cards", R"({"title":"Tidy up","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  // Passes run one at a time, in turn: once a card of the other project
  // asked for later is taken, the pass that found nobody here is over.
  board_once_moved(ready_card("Fix login crash"), "ready");
  ASSERT_EQ(read_db("SELECT status FROM card WHERE id = '" + id + "'"), "ready");

  std::ofstream(fs::path(text_of(solo, "root_path")) / "kelvo.toml")
      << "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"developer\"\n";
  auto read = api->get("/api/v1/projects/" + solo_id + "/board");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(eventually([&] { return read_db("SELECT status FROM card WHERE id = '" + id + "'") != "ready"; }));
  EXPECT_EQ(read_db("SELECT t.name FROM card c JOIN teammate t ON t.id = c.assignee WHERE c.id = '" + id + "'"),
            "Ada");
}

// A client that makes its cards through the API (a script, a teammate's
// tool) may never read the board, whose reads mirror `[team]` into the
// roster: what kelvo.toml says counts all the same. Nothing here reads the
// board, so what is looked at comes from the database.
class UnreadBoardTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }
  void SetUp() override {
    std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done"}]})";
    CoreTest::SetUp();
    pid = text_of(add_project("repo", {{"README.md", "hi\n"}, {"kelvo.toml", kDispatchTeam}}), "id");
  }
  // The card's status once it left `from`, and who has it.
  std::pair<std::string, std::string> moved(const std::string& card_id, const std::string& from) {
    const auto status = [&] { return read_db("SELECT status FROM card WHERE id = '" + card_id + "'"); };
    EXPECT_TRUE(eventually([&] { return status() != from; })) << "the card stayed " << from;
    return {status(), read_db("SELECT t.name FROM card c JOIN teammate t ON t.id = c.assignee WHERE c.id = '" +
                              card_id + "'")};
  }
  std::string pid;
};

TEST_F(UnreadBoardTest, AReadyCardMadeThroughTheApiIsTaken) {
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login crash","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  const auto [status, who] = moved(id, "ready");
  EXPECT_NE(status, "backlog") << "the card's start failed";
  EXPECT_EQ(who, "Max");
  EXPECT_EQ(read_db("SELECT text FROM card_comment WHERE card_id = '" + id + "' ORDER BY created_at, rowid"),
            "Max took this card.");
}

// The lead's board chat, started before anyone read the board, makes a
// Ready card with its `card_create` tool; Max takes it.
TEST_F(UnreadBoardTest, TheLeadChatStartsAndTheCardItsToolMakesIsTaken) {
  auto started = api->post("/api/v1/projects/" + pid + "/lead-chat", R"({"text":"Plan the login fix"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string lead_session = text_of(started.json(), "session_id");
  ASSERT_FALSE(lead_session.empty()) << started.body;
  const std::string token = read_db("SELECT hook_token FROM session WHERE id = '" + lead_session + "'");
  auto made = core->anonymous().send("POST", "/hooks/" + token + "/tools/card_create",
                                     R"({"title":"Add a login test","status":"ready"})",
                                     {{"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(text_of(made.json(), "text"), "Created card #1 in ready.") << made.body;
  const std::string id = read_db("SELECT id FROM card WHERE number = 1");
  const auto [status, who] = moved(id, "ready");
  EXPECT_NE(status, "backlog") << "the card's start failed";
  EXPECT_EQ(who, "Max");
}

// The owner's Backlog card gets its review from the team of kelvo.toml,
// which with automatic pickup on moves a clear card to Ready, where Max
// takes it.
TEST_F(UnreadBoardTest, ABacklogCardIsReviewedByTheTeamAndTaken) {
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"ask", json::array{json::object{{"match", ""}, {"reply", R"({"reply":"Looks clear.","from":"Max","ready":true})"}}}},
      {"chat", json::array{json::object{{"match", ""}, {"reply", "Done"}}}}});
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login crash"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  moved(id, "backlog");
  EXPECT_TRUE(eventually([&] { return read_db("SELECT status FROM card WHERE id = '" + id + "'") != "ready"; }));
  EXPECT_EQ(read_db("SELECT t.name FROM card_comment m JOIN teammate t ON t.id = m.author WHERE m.card_id = '" + id +
                    "' AND m.text = 'Looks clear.'"),
            "Max");
  EXPECT_EQ(read_db("SELECT t.name FROM card c JOIN teammate t ON t.id = c.assignee WHERE c.id = '" + id + "'"),
            "Max");
}

// A core that finds neither Claude Code nor Codex.
class NoTeammateAgentsTest : public BoardDispatchTest {
 protected:
  CoreOptions core_options() override {
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    CoreOptions options = BoardDispatchTest::core_options();
    options.env.emplace_back("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    options.unset = {"KELVO_CLAUDE_BIN", "KELVO_CODEX_BIN"};
    return options;
  }
};

TEST_F(NoTeammateAgentsTest, TheCardGoesBackToBacklogWithTheReason) {
  const std::string id = ready_card("Fix login crash");
  json::object b = board_once_moved(id, "ready");
  json::object card = find(b, "cards", "id", id);
  EXPECT_EQ(text_of(card, "status"), "backlog");
  EXPECT_TRUE(card.at("session_id").is_null());
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "free");
  EXPECT_EQ(comments(id),
            (Comments{{"kelvo", "Max couldn't start this card: teammates need Claude Code or Codex installed"}}));
  EXPECT_EQ(read_db("SELECT COUNT(*) FROM session"), "0");
  EXPECT_EQ(used("card_started"), "0");
}

// A core whose git stops in the runs whose arguments hold `match`, once
// armed, until the test lets them go.
class HeldGitTest : public BoardDispatchTest {
 protected:
  explicit HeldGitTest(const std::string& match) : hold(tmp.path() / "hold", match) {}
  CoreOptions core_options() override {
    CoreOptions options = BoardDispatchTest::core_options();
    for (auto& e : hold.env()) options.env.push_back(std::move(e));
    return options;
  }
  GitHold hold;
};

// Stopped in the branch lookup of a card session being made: the dispatch
// pass has read the card as Ready and waits there.
class HeldDispatchTest : public HeldGitTest {
 protected:
  HeldDispatchTest() : HeldGitTest("show-ref --verify --quiet refs/heads/kelvo/") {}
};

TEST_F(HeldDispatchTest, ACardClosedOrDeletedWhileItsSessionIsMadeIsNotStarted) {
  struct Case {
    const char* title;
    bool deleted;  // else moved to done
  };
  const Case cases[] = {{"Hold done", false}, {"Hold deleted", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    hold.arm();
    auto created =
        api->post("/api/v1/projects/" + pid + "/cards", R"({"title":")" + std::string(c.title) + R"(","status":"ready"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = text_of(created.json(), "id");
    const std::string title = "#" + std::to_string(created.json().at("number").to_number<int>()) + " " + c.title;
    ASSERT_TRUE(hold.wait_reached()) << "no card session was being made";

    if (c.deleted) {
      EXPECT_EQ(api->send("DELETE", "/api/v1/cards/" + id).status, 204);
    } else {
      auto moved = api->patch("/api/v1/cards/" + id, R"({"status":"done"})");
      EXPECT_EQ(moved.status, 200) << moved.body;
      EXPECT_EQ(comments(id), (Comments{{"kelvo", "Moved to done by you."}}));
    }
    hold.release(true);

    // Settled: the session set aside, or the card taken after all.
    const auto session_status = [&] { return read_db("SELECT status FROM session WHERE title = '" + title + "'"); };
    const auto card_status = [&] { return read_db("SELECT status FROM card WHERE id = '" + id + "'"); };
    ASSERT_TRUE(eventually([&] { return session_status() == "archived" || card_status() == "active"; }));
    EXPECT_EQ(card_status(), c.deleted ? "ready" : "done");
    EXPECT_EQ(session_status(), "archived");
    EXPECT_EQ(read_db("SELECT COUNT(*) FROM session WHERE card_id IS NOT NULL OR teammate_id IS NOT NULL"), "0");
    const std::string worktree = read_db("SELECT worktree_path FROM session WHERE title = '" + title + "'");
    EXPECT_FALSE(worktree.empty());
    EXPECT_FALSE(fs::exists(worktree)) << "the set-aside session was set up";
    EXPECT_EQ(read_db("SELECT COUNT(*) FROM card_comment WHERE text LIKE '%took this card%'"), "0");
    const json::object b = board();
    EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "free");
    if (!c.deleted) {
      EXPECT_EQ(comments(id), (Comments{{"kelvo", "Moved to done by you."}}));
    }
  }
  EXPECT_EQ(used("card_started"), "0");
}

// Stopped in the worktree creation of a card session's setup: the card is
// Active, Max's, and its session is still being set up.
class HeldSetupTest : public HeldGitTest {
 protected:
  HeldSetupTest() : HeldGitTest("worktree add") {}

  // A Ready card, taken by Max and held in its session's setup; gives the
  // card's id and its session's.
  std::pair<std::string, std::string> held_card(const std::string& title) {
    hold.arm();
    const std::string id = ready_card(title);
    EXPECT_TRUE(hold.wait_reached()) << "no card session was being set up";
    json::object card;
    EXPECT_TRUE(eventually([&] {
      card = find(board(), "cards", "id", id);
      return text_of(card, "status") == "active";
    })) << json::serialize(card);
    return {id, text_of(card, "session_id")};
  }
};

// The owner moves the card on, or deletes it, while its session is being
// set up: the session is set up all the same and waits idle, and the card's
// prompt never reaches the agent.
TEST_F(HeldSetupTest, ACardThatLeavesActiveDuringItsSetupIsNotWorkedOn) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Working on it"}]})";
  struct Case {
    const char* title;
    const char* status;  // the move; none: the card is deleted
  };
  const Case cases[] = {{"Finish early", "done"}, {"Not now", "backlog"}, {"Drop it", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto [id, session_id] = held_card(c.title);
    if (c.status) {
      auto moved = api->patch("/api/v1/cards/" + id, R"({"status":")" + std::string(c.status) + R"("})");
      EXPECT_EQ(moved.status, 200) << moved.body;
    } else {
      EXPECT_EQ(api->send("DELETE", "/api/v1/cards/" + id).status, 204);
    }
    hold.release(true);

    const json::object set_up = wait_session(
        session_id, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "the setup's end");
    EXPECT_EQ(text_of(set_up, "status"), "idle") << json::serialize(set_up);
    EXPECT_TRUE(fs::exists(text_of(set_up, "worktree_path")));
    EXPECT_TRUE(agent_log_records(tmp / "agents.log", "input").empty()) << "the card's prompt reached the agent";
    EXPECT_EQ(text_of(find(board(), "teammates", "name", "Max"), "state"), "free");
  }
}

// The owner comments while the card's session is still being set up: the
// agent reads the card's prompt first and the comment after it.
TEST_F(HeldSetupTest, ACommentDuringTheSetupReachesTheAgentAfterTheCardsPrompt) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "On it"}]})";
  const auto [id, session_id] = held_card("Fix login crash");
  auto commented = api->post("/api/v1/cards/" + id + "/comments", R"({"text":"mind the tests"})");
  ASSERT_EQ(commented.status, 200) << commented.body;
  hold.release(true);

  const std::string comment = "The owner commented on card #1:\n\nmind the tests";
  std::string said;
  ASSERT_TRUE(eventually([&] {
    said.clear();
    for (const std::string& text : received()) said += text + "\n--\n";
    return said.find(comment) != std::string::npos;
  })) << read_file(tmp / "agents.log");
  EXPECT_EQ(said.rfind("Card #1: Fix login crash", 0), 0u) << said;
  EXPECT_LT(said.find("Card #1: Fix login crash"), said.find(comment)) << said;
  const Comments on_card = comments(id);
  ASSERT_GE(on_card.size(), 2u);
  EXPECT_EQ(Comments(on_card.begin(), on_card.begin() + 2),
            (Comments{{"kelvo", "Max took this card."}, {"you", "mind the tests"}}));
}

// The setup of a card's session fails: the card goes back to Backlog saying
// why, as a start that fails does, and Max is free; the session stays and
// shows its failure.
TEST_F(HeldSetupTest, ACardWhoseSessionSetupFailsGoesBackToBacklogWithTheReason) {
  const auto [id, session_id] = held_card("Fix login crash");
  hold.release(false);

  const json::object b = board_once_moved(id, "active");
  const json::object card = find(b, "cards", "id", id);
  EXPECT_EQ(text_of(card, "status"), "backlog");
  EXPECT_TRUE(card.at("blocked").is_null());
  EXPECT_EQ(text_of(card, "session_id"), session_id);
  EXPECT_EQ(text_of(find(b, "teammates", "name", "Max"), "state"), "free");
  const json::object failed =
      wait_session(session_id, [](const json::object& s) { return text_of(s, "status") == "error"; }, "error");
  const std::string error = text_of(failed, "last_error");
  EXPECT_NE(error.find("git-hold: stopped by the test"), std::string::npos) << error;
  EXPECT_EQ(comments(id), (Comments{{"kelvo", "Max took this card."},
                                    {"kelvo", "Max couldn't start this card: " + error}}));
  EXPECT_TRUE(agent_log_records(tmp / "agents.log", "start").empty());
}

}  // namespace
}  // namespace kelvo::e2e
