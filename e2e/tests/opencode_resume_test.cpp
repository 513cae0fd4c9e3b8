// Two OpenCode sessions of one repository, each making a file in its own
// worktree: OpenCode counts every worktree of a repository as one project,
// and "the latest conversation" of that project is the other session's. A
// resumed session takes up its own conversation and works in its own
// folder, whether its program exited (printing its conversation's id) or
// was killed (printing nothing), and whether or not OpenCode's records can
// be read. The fake keeps its conversations as OpenCode does and plays the
// screens the real program drew.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct Resume {
  const char* name;
  bool killed;            // A's program killed (nothing printed), not ended with /exit
  bool records_readable;  // OpenCode's records where the core looks for them
  bool own_conversation;  // A takes up its first conversation (else a new one)
};

void PrintTo(const Resume& r, std::ostream* out) { *out << r.name; }

class OpenCodeResumeTest : public ScreenScriptTest, public ::testing::WithParamInterface<Resume> {
 protected:
  // Every run plays the same: a message, the file it asks for made in the
  // conversation's folder, the turn drawn; then /exit and the goodbye.
  OpenCodeResumeTest()
      : ScreenScriptTest(captured_script("opencode/own-conversation",
                                         "01;submit;write;02;03;submit;04;exit:opencode/own-conversation")) {}

  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    // Whose conversation, and where its files land, is what counts here,
    // not when frames come: the capture's machine took up to a minute to
    // draw a first screen, three starts and three turns a test.
    options.env.emplace_back("FAKE_AGENT_TIMING", "0");
    // Kept elsewhere than the core looks: as a program whose data folder
    // its own environment moved.
    if (!GetParam().records_readable) options.env.emplace_back("FAKE_OPENCODE_DATA", (tmp / "elsewhere").string());
    return options;
  }

  std::string opencode_session() {
    return text_of(create_session(json::serialize(
                       json::object{{"project_id", project_}, {"agent", "opencode"}, {"mode", "terminal"}})),
                   "id");
  }

  // A message that makes `file`, once the session waits for one; the file
  // made, the turn done.
  void make_file(const std::string& id, const std::string& file) {
    status_is(id, "idle");
    const std::size_t wrote = records("wrote").size();
    ASSERT_EQ(input(id, "[write:" + file + "] Make a file"), 204);
    ASSERT_TRUE(eventually([&] { return records("wrote").size() == wrote + 1; })) << read_file(tmp / "agents.log");
    status_is(id, "idle");
  }

  // The fake's records of `event` that the program working in `folder`
  // logged (its `start` says where it was started).
  std::vector<json::object> records_in(const std::string& event, const fs::path& folder) {
    std::vector<std::int64_t> pids;
    for (const auto& s : records("start")) {
      if (text_of(s, "cwd") == folder.string()) pids.push_back(s.at("pid").as_int64());
    }
    std::vector<json::object> out;
    for (auto& r : records(event)) {
      if (std::find(pids.begin(), pids.end(), r.at("pid").as_int64()) != pids.end()) out.push_back(std::move(r));
    }
    return out;
  }

  std::string agent_status(const std::string& id, const std::string& agent) {
    const json::object now = session(id);
    for (const auto& p : now.at("processes").as_array()) {
      if (text_of(p, "id") == agent) return text_of(p, "status");
    }
    return "";
  }
};

TEST_P(OpenCodeResumeTest, AResumedSessionTakesUpItsOwnConversationInItsOwnFolder) {
  project_ = text_of(add_project("repo"), "id");
  const std::string a = opencode_session();
  const fs::path a_folder = text_of(session(a), "worktree_path");
  make_file(a, "made-by-a.txt");
  // B works after A: its conversation is the repository's latest.
  const std::string b = opencode_session();
  const fs::path b_folder = text_of(session(b), "worktree_path");
  make_file(b, "made-by-b.txt");
  ASSERT_TRUE(fs::exists(a_folder / "made-by-a.txt"));
  ASSERT_TRUE(fs::exists(b_folder / "made-by-b.txt"));
  const auto made = records_in("conversation", a_folder);
  ASSERT_EQ(made.size(), 1u) << read_file(tmp / "agents.log");
  const std::string a_conversation = text_of(made[0], "id");

  const std::string agent = process_of(session(a), "agent");
  if (GetParam().killed) {
    const auto started = records_in("start", a_folder);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(started[0].at("pid").as_int64()), SIGKILL), 0);
  } else {
    ASSERT_EQ(input(a, "/exit"), 204);
  }
  wait_session(a, [&](const json::object&) { return agent_status(a, agent) == "exited"; }, "A's program ended");

  auto resumed = api->post_empty("/api/v1/sessions/" + a + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return records_in("start", a_folder).size() == 2; }))
      << read_file(tmp / "agents.log");
  const json::array argv = records_in("start", a_folder)[1].at("argv").as_array();
  if (GetParam().own_conversation) {
    EXPECT_EQ(argv, (json::array{"-s", a_conversation.c_str()}));
  } else {
    EXPECT_TRUE(argv.empty()) << json::serialize(argv);
  }
  make_file(a, "again-by-a.txt");
  EXPECT_TRUE(fs::exists(a_folder / "again-by-a.txt"));
  EXPECT_FALSE(fs::exists(b_folder / "again-by-a.txt"));
  const auto taken = records_in("conversation", a_folder);
  ASSERT_EQ(taken.size(), 2u) << read_file(tmp / "agents.log");
  EXPECT_EQ(text_of(taken[1], "how"), GetParam().own_conversation ? "session" : "new");
  if (GetParam().own_conversation) EXPECT_EQ(text_of(taken[1], "id"), a_conversation);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OpenCodeResumeTest,
    ::testing::Values(Resume{"Exited", false, true, true}, Resume{"Killed", true, true, true},
                      // Only the goodbye tells the conversation.
                      Resume{"ExitedRecordsElsewhere", false, false, true},
                      // Nothing tells it: a new conversation, never B's.
                      Resume{"KilledRecordsElsewhere", true, false, false}),
    [](const ::testing::TestParamInfo<Resume>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::e2e
