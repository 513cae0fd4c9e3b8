// A core killed without warning (kill -9) and started again on the same data
// folder: the sessions that were running come back idle, and resume.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"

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

}  // namespace
}  // namespace kelvo::e2e
