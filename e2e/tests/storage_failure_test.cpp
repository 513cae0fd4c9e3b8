// A failure of the core's own storage is logged once and answered with its
// cause when known (the database locked by another program: 503; a full
// disk: 507), else 500; a caller's mistake is still the caller's 400.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

// The lines of the core's log written at error level.
int error_lines(const std::string& log) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" ERROR ") != std::string::npos;
  return n;
}

class HttpStorageFailureTest : public CoreTest {};

TEST_F(HttpStorageFailureTest, AStoreThatRefusesWritesIsTheCoresFailureNotTheCallers) {
  const std::string id = text_of(add_project(), "id");
  const std::string target = "/api/v1/projects/" + id;
  const int before = error_lines(core->log());

  // Another program holds the database's write lock, so the core cannot
  // write (it gives up after its busy timeout).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

  auto failed = api->patch(target, R"({"name":"Renamed"})");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.header("content-type").value_or(""), "application/problem+json");
  EXPECT_EQ(failed.body,
            R"({"type":"https://kelvo.invalid/problems/database-locked",)"
            R"("title":"the database is locked by another program","status":503,"detail":null})");
  ASSERT_TRUE(eventually([&] { return error_lines(core->log()) > before; }));
  const std::string log = core->log();
  EXPECT_EQ(error_lines(log), before + 1);
  EXPECT_NE(log.find("internal error"), std::string::npos);
  EXPECT_NE(log.find("database is locked"), std::string::npos);

  // A mistake of the caller is answered as before, and logs nothing.
  auto mistake = api->patch(target, R"({"name":"   "})");
  EXPECT_EQ(mistake.status, 400);
  EXPECT_EQ(mistake.title(), "a project needs a name");

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto renamed = api->patch(target, R"({"name":"Renamed"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(error_lines(core->log()), before + 1);
}

// A core whose data folder is a small file system of its own, which the test
// fills. Mounting needs root (as the suite runs in CI); elsewhere the test
// is skipped.
class HttpFullDiskTest : public CoreTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data);
    if (::mount("kelvo-test", data.c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "no file system of its own for the data folder: " << std::strerror(errno);
    }
    mounted = true;
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }
  // Writes a file until the disk takes nothing more.
  void fill() {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  const std::filesystem::path data = tmp / "data";
  const std::filesystem::path filler = tmp / "data" / "filler";
  bool mounted = false;
};

// Every write the disk refuses is answered with that cause; nothing answered
// before it is lost, and once there is room again the same writes work.
TEST_F(HttpFullDiskTest, AWriteToAFullDiskSaysSoAndLosesNothingAnsweredBefore) {
  const std::string id = text_of(add_project(), "id");
  const std::string project = "/api/v1/projects/" + id;
  ASSERT_EQ(api->patch(project, R"({"name":"Answered"})").status, 200);
  auto card = api->post(project + "/cards", R"({"title":"Kept"})");
  ASSERT_EQ(card.status, 200) << card.body;
  const std::string settings = api->get("/api/v1/settings").body;
  fill();

  struct Write {
    std::string method, target, body, type = "application/json";
  };
  const std::vector<Write> writes{
      {"PATCH", project, R"({"name":"Refused"})"},
      {"POST", project + "/cards", R"({"title":")" + std::string(200000, 'a') + R"("})"},
      {"PUT", "/api/v1/settings", settings},
      {"POST", "/api/v1/uploads?name=notes.md", std::string(100000, 'b'), "application/octet-stream"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    auto refused = api->send(w.method, w.target, w.body, {{"Content-Type", w.type}});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.body,
              R"({"type":"https://kelvo.invalid/problems/disk-full",)"
              R"("title":"the disk holding the data folder is full","status":507,"detail":null})");
  }

  std::filesystem::remove(filler);
  EXPECT_EQ(api->patch(project, R"({"name":"Renamed"})").status, 200);
  // What was answered before the disk filled, and after it had room again,
  // is what the next core finds.
  core->stop();
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  auto projects = api->get("/api/v1/projects");
  ASSERT_EQ(projects.status, 200) << projects.body;
  const boost::json::value listed = projects.json();
  ASSERT_EQ(listed.as_array().size(), 1u) << projects.body;
  EXPECT_EQ(text_of(listed.as_array()[0], "name"), "Renamed");
  auto board = api->get(project + "/board");
  ASSERT_EQ(board.status, 200) << board.body;
  const boost::json::value read = board.json();
  const auto& cards = read.at("cards").as_array();
  ASSERT_EQ(cards.size(), 1u) << board.body;
  EXPECT_EQ(text_of(cards[0], "title"), "Kept");
}

// The full disk of a core whose agents are the fake ones, and a project
// whose team has one developer, Max.
class ChatFullDiskTest : public HttpFullDiskTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }
  void SetUp() override {
    HttpFullDiskTest::SetUp();
    if (IsSkipped()) return;
    auto project = add_project("repo");
    project_id = text_of(project, "id");
    std::ofstream(std::filesystem::path(text_of(project, "root_path")) / "kelvo.toml")
        << "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";
    // The board's first read puts him on the roster.
    ASSERT_EQ(board().at("teammates").as_array().size(), 1u);
    // The agent answers every message once the file `go` is there.
    std::ofstream(tmp / "rules.json") << boost::json::serialize(boost::json::object{
        {"chat", boost::json::array{boost::json::object{
                     {"match", ""}, {"reply", "Done: fixed it"}, {"wait", go.string()}}}}});
  }
  boost::json::object board() {
    auto r = api->get("/api/v1/projects/" + project_id + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().as_object() : boost::json::object{};
  }
  // Fills the disk once the agent has read its message, lets it answer,
  // and makes room again once the answer was told and could not be kept.
  void answer_on_a_full_disk(EventStream& events, const std::string& id) {
    ASSERT_TRUE(eventually([&] { return !agent_log_records(tmp / "agents.log", "input").empty(); }))
        << "the agent never read its message";
    fill();
    std::ofstream{go};
    const auto told = events.until("session_attention", [&](const boost::json::object& e) {
      return text_of(e.at("data"), "session_id") == id && text_of(e.at("data"), "kind") == "error";
    });
    ASSERT_FALSE(told.empty()) << "the turn's end was never told";
    EXPECT_EQ(text_of(told.back().at("data"), "body"), kLost);
    // Nothing of the answer could be stored, nor the turn's end; the disk
    // stays full until a try to store it again failed too, and whatever
    // acted on the end told (a card) found it full as well.
    EXPECT_EQ(text_of(session(id), "status"), "running");
    const bool tried = eventually([&] { return core->log().find("turn end still not stored") != std::string::npos; });
    std::filesystem::remove(filler);
    ASSERT_TRUE(tried) << core->log();
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    auto r = api->get("/api/v1/sessions/" + id + "/chat");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return out;
    const boost::json::value items = r.json();
    for (const auto& item : items.as_array()) {
      out.push_back(text_of(item, "kind") + (text_of(item, "kind") == "notice" ? " " + text_of(item, "text") : ""));
    }
    return out;
  }

  static constexpr const char* kLost =
      "Part of this turn could not be saved (the disk holding the data folder is full), so the transcript is "
      "missing it.";
  const std::filesystem::path go = tmp / "go";
  std::string project_id;
};

// The agent answers while the disk is full: told at once, the turn's end is
// kept once there is room again. The session reads idle with the loss as
// its error, and the transcript says what was lost where it was lost.
TEST_F(ChatFullDiskTest, AnAnswerThatCameWhileTheDiskWasFullEndsItsTurnOnceThereIsRoom) {
  EventStream events(*core);
  const std::string id = text_of(create_session(boost::json::serialize(boost::json::object{
                                     {"project_id", project_id}, {"prompt", "Fix it"}, {"agent", "claude-code"}})),
                                 "id");
  answer_on_a_full_disk(events, id);

  const boost::json::object idle =
      wait_session(id, [](const boost::json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
  EXPECT_EQ(text_of(idle, "last_error"), kLost);
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"user", "turn_end", std::string("notice ") + kLost}));
}

// The same on a card: once there is room, the card waits for the owner with
// what was lost, its teammate needs the owner, instead of staying Active
// with its teammate working for good.
TEST_F(ChatFullDiskTest, ACardWhoseAnswerCameWhileTheDiskWasFullWaitsForTheOwnerOnceThereIsRoom) {
  EventStream events(*core);
  auto created = api->post("/api/v1/projects/" + project_id + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string card_id = text_of(created.json(), "id");
  std::string session_id;
  ASSERT_TRUE(eventually([&] {
    const boost::json::object b = board();
    for (const auto& c : b.at("cards").as_array()) {
      if (text_of(c, "id") == card_id) session_id = text_of(c, "session_id");
    }
    return !session_id.empty();
  }));
  answer_on_a_full_disk(events, session_id);

  boost::json::object card;
  boost::json::object b;
  ASSERT_TRUE(eventually([&] {
    b = board();
    for (const auto& c : b.at("cards").as_array()) {
      if (text_of(c, "id") == card_id) card = c.as_object();
    }
    return card.contains("blocked") && !card.at("blocked").is_null();
  })) << boost::json::serialize(card);
  EXPECT_EQ(text_of(card, "status"), "active");
  EXPECT_EQ(text_of(card, "blocked"), kLost);
  for (const auto& t : b.at("teammates").as_array()) EXPECT_EQ(text_of(t, "state"), "needs_you");
  auto comments = api->get("/api/v1/cards/" + card_id + "/comments");
  ASSERT_EQ(comments.status, 200) << comments.body;
  EXPECT_EQ(text_of(comments.json().as_array().back(), "text"), kLost);
  const boost::json::object idle = wait_session(
      session_id, [](const boost::json::object& s) { return text_of(s, "status") == "idle"; }, "idle");
  EXPECT_EQ(text_of(idle, "last_error"), kLost);
}

}  // namespace
}  // namespace kelvo::e2e
