// Two Codex sessions of one repository, the first's only turn failed (so
// its notify program never reported its thread), the second's later: an
// older Codex's "resume --last" takes the latest conversation of any
// folder, the second session's, and offers to work in its folder. The
// first session, resumed, takes up its own conversation. The fake keeps
// its conversations as Codex does and plays the screens the real program
// drew.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/agent_program.h"
#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class CodexResumeTest : public ScreenScriptTest {
 protected:
  // Every run plays the same: its prompt, a message, the turn failed with
  // a banner, and waits for the next message.
  CodexResumeTest() : ScreenScriptTest(captured_script("codex/failed-500", "01;02;submit;03;submit")) {}

  CoreOptions core_options() override {
    CoreOptions options = ScreenScriptTest::core_options();
    // Whose conversation is taken up is what counts here, not when frames
    // come.
    options.env.emplace_back("FAKE_AGENT_TIMING", "0");
    // Where Codex keeps its conversations, for the program and the core.
    options.env.emplace_back("CODEX_HOME", (tmp / "codex-home").string());
    return options;
  }

  std::string codex_session() {
    return text_of(create_session(json::serialize(
                       json::object{{"project_id", project_}, {"agent", "codex"}, {"mode", "terminal"}})),
                   "id");
  }

  // A failed turn in `id`'s own new conversation; its id.
  std::string failed_turn(const std::string& id) {
    settled(id, "idle", false);
    const fs::path folder = text_of(session(id), "worktree_path");
    EXPECT_EQ(input(id, "[fail:500] Say hi"), 204);
    settled(id, "idle", true);
    std::string made;
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : records("conversation")) {
        if (text_of(r, "directory") == folder.string() && text_of(r, "how") == "new") made = text_of(r, "id");
      }
      return !made.empty();
    })) << read_file(tmp / "agents.log");
    return made;
  }
};

TEST_F(CodexResumeTest, AResumedSessionTakesUpItsOwnConversation) {
  project_ = text_of(add_project("repo"), "id");
  const std::string a = codex_session();
  const std::string a_conversation = failed_turn(a);
  // B works after A: its conversation is the latest.
  const std::string b = codex_session();
  const std::string b_conversation = failed_turn(b);
  ASSERT_NE(a_conversation, b_conversation);
  ASSERT_TRUE(records("notify").empty()) << "no thread was reported";

  // A's program killed (as by a restart): it reported nothing.
  for (const auto& r : records("start")) {
    if (text_of(r, "cwd") == text_of(session(a), "worktree_path")) {
      ASSERT_EQ(::kill(static_cast<pid_t>(r.at("pid").as_int64()), SIGKILL), 0);
    }
  }
  const std::string agent = process_of(session(a), "agent");
  wait_session(
      a,
      [&](const json::object& x) {
        for (const auto& p : x.at("processes").as_array()) {
          if (text_of(p, "id") == agent) return text_of(p, "status") == "exited";
        }
        return false;
      },
      "A's program ended");
  const std::size_t started = records("start").size();
  auto resumed = api->post_empty("/api/v1/sessions/" + a + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return records("start").size() > started; })) << read_file(tmp / "agents.log");
  const json::array argv = records("start").back().at("argv").as_array();
  ASSERT_GE(argv.size(), 2u) << json::serialize(argv);
  EXPECT_EQ(argv[0], "resume");
  EXPECT_EQ(json::value_to<std::string>(argv[1]), a_conversation) << json::serialize(argv);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : records("conversation")) {
      if (text_of(r, "how") != "new") return true;
    }
    return false;
  })) << read_file(tmp / "agents.log");
  for (const auto& r : records("conversation")) {
    if (text_of(r, "how") != "new") EXPECT_EQ(text_of(r, "id"), a_conversation);
  }
}

}  // namespace
}  // namespace kelvo::e2e
