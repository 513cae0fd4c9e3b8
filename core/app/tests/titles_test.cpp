#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class TitlesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
    app_->titles->set_ai_titles_allowed(true);
  }

  // A stored Claude Code session titled "t" with `prompt`.
  std::string session_with_prompt(const std::string& prompt) {
    const std::string id = stored_chat_session(project_.id, "idle");
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute("UPDATE session SET prompt = ?1 WHERE id = ?2", {db::Value(prompt), db::Value(id)}));
    return id;
  }

  // Asks for the session's title and waits until the asking has ended.
  void generate_and_wait(const std::string& id, const std::function<void()>& meanwhile = {}) {
    const std::size_t before = app_->sessions->tasks().running();
    app_->titles->generate_title_later(id);
    if (meanwhile) meanwhile();
    wait_until([&] { return app_->sessions->tasks().running() <= before; }, "the title task to end");
  }

  std::string title(const std::string& id) { return app_->sessions->get(id)->title; }

  // The argument lists of the title requests the fake received.
  std::vector<boost::json::array> title_requests() {
    std::vector<boost::json::array> out;
    for (const auto& start : fake_agent_records("start")) out.push_back(start.at("argv").as_array());
    return out;
  }

  types::Project project_;
};

TEST_F(TitlesTest, TheReplyBecomesTheTitle) {
  const std::string id = session_with_prompt("Add a health check endpoint");
  generate_and_wait(id);
  EXPECT_EQ(title(id), "Add health check");
  const boost::json::array expected{
      "-p", "--model", "haiku", "--setting-sources", "", "--strict-mcp-config", "--disable-slash-commands",
      "--tools", "", "--no-session-persistence",
      "Write a short title for this coding task: at most 6 words, sentence case, in the same language as the task, "
      "no quotes and no full stop. Reply with the title only.\n\nTask: Add a health check endpoint"};
  ASSERT_EQ(title_requests().size(), 1u);
  EXPECT_EQ(title_requests()[0], expected);
}

TEST_F(TitlesTest, ARenameBeforeTheReplyWins) {
  const fs::path go = tmp_.path() / "reply";
  setenv("FAKE_CLAUDE_TITLE", ("wait:" + go.string()).c_str(), 1);
  const std::string id = session_with_prompt("Add a health check endpoint");
  generate_and_wait(id, [&] {
    ASSERT_TRUE(app_->sessions->rename(id, "Mine"));
    write_file(go, "");
  });
  EXPECT_EQ(title(id), "Mine");
  EXPECT_EQ(title_requests().size(), 1u);
}

TEST_F(TitlesTest, NoUsableReplyKeepsTheTitle) {
  for (const std::string mode : {"fail", "empty", "hang"}) {
    SCOPED_TRACE(mode);
    setenv("FAKE_CLAUDE_TITLE", mode.c_str(), 1);
    // Only the hanging request is meant to meet the limit.
    app_->titles->set_title_limit(mode == "hang" ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(30'000));
    const std::string id = session_with_prompt("Add a health check endpoint");
    generate_and_wait(id);
    EXPECT_EQ(title(id), "t");
  }
}

// Stripping quotes and dots can uncover white space: the rename's rule
// trims it, and a title left blank keeps the one the session was made with.
TEST_F(TitlesTest, TheReplyFollowsTheRenameRule) {
  const struct {
    const char* reply;
    const char* title;
  } cases[] = {
      {"\"   \"", "t"},
      {". Add x", "Add x"},
      {"'  Fix it  .'", "Fix it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    setenv("FAKE_CLAUDE_TITLE_REPLY", c.reply, 1);
    const std::string id = session_with_prompt("Add a health check endpoint");
    generate_and_wait(id);
    EXPECT_EQ(title(id), c.title);
  }
}

}  // namespace
}  // namespace kelvo::sessions::testing
