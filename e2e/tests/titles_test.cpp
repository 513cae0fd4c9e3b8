// Session titles written by Claude Code through the built core: with AI
// titles on, the fake `claude` answers the title requests once the test
// lets it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "testing/support/eventually.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// Checks that a generated title replaces the prompt as the session's name, but not a name the user
// chose while the request was pending. The order is forced by a file: the fake holds back its
// title replies until go() exists, so a test can create and rename sessions first and release the
// replies afterwards. The agents' log then shows which title requests were started and ended, and
// with which arguments.
class TitlesTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    // The "wait:" prefix followed by a path makes the fake wait for that file. KELVO_NO_AI_TITLES
    // is removed from the environment, as it would switch the titles off.
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_CLAUDE_TITLE", "wait:" + go().string()}},
            {"KELVO_NO_AI_TITLES"}};
  }

  // Made once the session was renamed: the title requests answer then.
  std::filesystem::path go() const { return tmp / "reply"; }

  std::string create(const std::string& project_id, const std::string& prompt) {
    return text_of(create_session(json::serialize(
                       json::object{{"project_id", project_id}, {"prompt", prompt}, {"agent", "claude-code"}})),
                   "id");
  }

  // The start records of the title requests the fake received, and how
  // many of them have ended.
  std::vector<json::object> title_requests(std::size_t* ended = nullptr) {
    std::vector<json::object> out;
    std::vector<std::int64_t> exits;
    const std::string text = read_file(tmp / "agents.log");
    std::size_t at = 0;
    // Only lines that end in a line feed are parsed. The fakes may be writing while this runs, so
    // a half-written last line is left for the next call.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      json::value v = json::parse(text.substr(at, end - at));
      if (text_of(v, "event") == "exit") exits.push_back(v.at("pid").as_int64());
      if (text_of(v, "event") != "start") continue;
      const json::array& argv = v.at("argv").as_array();
      // Title requests are told from ordinary agent starts by their arguments, "-p --model haiku";
      // the size check guards the index.
      if (argv.size() > 2 && argv[0] == "-p" && argv[2] == "haiku") out.push_back(v.as_object());
    }
    if (ended) {
      *ended = 0;
      // Exits are matched by pid against the title requests only, so an ordinary agent that ends
      // does not raise the count.
      for (const auto& start : out) *ended += std::count(exits.begin(), exits.end(), start.at("pid").as_int64());
    }
    return out;
  }
};

TEST_F(TitlesTest, TheReplyNamesTheSessionUnlessItWasRenamedMeanwhile) {
  const std::string project_id = text_of(add_project(), "id");
  const std::string renamed = create(project_id, "Fix the login page please");
  auto put = api->put("/api/v1/sessions/" + renamed + "/title", R"({"title":"Mine"})");
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string id = create(project_id, "Add a health check endpoint");
  // Until a reply comes, the prompt serves as the title.
  EXPECT_EQ(text_of(session(id), "title"), "Add a health check endpoint");
  write_file(go(), "");

  wait_session(id, [](const json::object& s) { return text_of(s, "title") == "Add health check"; },
               "the generated title");
  const json::array expected{
      "-p", "--model", "haiku", "--setting-sources", "", "--strict-mcp-config", "--disable-slash-commands",
      "--tools", "", "--no-session-persistence",
      "Write a short title for this coding task: at most 6 words, sentence case, in the same language as the task, "
      "no quotes and no full stop. Reply with the title only.\n\nTask: Add a health check endpoint"};
  // Both requests end: the renamed session's was answered too.
  std::size_t ended = 0;
  // The comma expression first refreshes `ended`, then gives the comparison as the result.
  EXPECT_TRUE(kelvo::testing::eventually([&] { return title_requests(&ended), ended == 2; }));
  const auto requests = title_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two requests may be logged in either order, so this one is found by the task at the end of
  // its last argument.
  const auto ours = std::find_if(requests.begin(), requests.end(), [](const json::object& r) {
    return r.at("argv").as_array().back().as_string().ends_with("Task: Add a health check endpoint");
  });
  ASSERT_NE(ours, requests.end());
  EXPECT_EQ(ours->at("argv").as_array(), expected);

  EXPECT_EQ(text_of(session(renamed), "title"), "Mine");
}

}  // namespace
}  // namespace kelvo::e2e
