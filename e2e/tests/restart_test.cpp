// A core killed without warning (kill -9) and started again on the same data
// folder: the sessions that were running come back idle, and resume.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

class RestartTest : public CoreTest {};

TEST_F(RestartTest, RunningSessionsAreIdleAfterAKillAndResume) {
  auto project = add_project("repo");
  auto created = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "keep going"}, {"agent", "shell"}}));
  const std::string id = text_of(created, "id");
  wait_session(id, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");

  // No shutdown sequence at all: the process is killed outright.
  const auto info = json::parse(read_file(core->data_dir() / "core.json"));
  const auto pid = static_cast<pid_t>(info.at("pid").to_number<std::int64_t>());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  core->stop();  // reaps it and whatever it left behind
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  EXPECT_NE(core->log().find("sessions from a previous run marked idle"), std::string::npos) << core->log();

  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "idle");
  EXPECT_EQ(text_of(after, "last_error"), "Kelvo was restarted. Resume to continue the agent.");

  auto input = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"echo hi"})");
  EXPECT_EQ(input.status, 400) << input.body;
  EXPECT_EQ(input.title(), "the agent is not running; resume it first");

  auto resumed = api->post_empty("/api/v1/sessions/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(text_of(resumed.json(), "status"), "running");
  EXPECT_TRUE(resumed.json().as_object().at("last_error").is_null());
  auto typed = api->post("/api/v1/sessions/" + id + "/input", R"({"text":"echo hi"})");
  EXPECT_EQ(typed.status, 204) << typed.body;
}

// A client that comes back holding a number from an earlier run hears at
// once that it must refetch, even when the core has nothing to publish.
TEST_F(RestartTest, AStaleSinceGetsResyncAtConnectOnAnIdleCore) {
  struct Case {
    const char* query;
    const char* first;  // the type of the first envelope after hello
  };
  const Case cases[] = {
      {"?since=1000000", "resync"},
      {"?since=0", "log"},  // this run's "core ready", replayed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EventStream events(*core, c.query);
    auto first = events.next();
    ASSERT_TRUE(first) << "nothing after hello";
    EXPECT_EQ(text_of(*first, "type"), c.first);
  }
}

}  // namespace
}  // namespace kelvo::e2e
