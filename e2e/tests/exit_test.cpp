// Stopping the core while its terminals pour out output and clients follow
// them: every connection, watcher and process must be done with the
// runtime before it goes, so the core exits cleanly every time.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "e2e/support/fixture.h"
#include "testing/support/pids.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

// The stop races the terminals' reader threads, so one clean exit proves
// little: the sequence is run a few times over.
TEST(ExitTest, StopsCleanlyWhileTerminalsStreamOutput) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tmp;
    Core core(tmp.path());
    Http api = core.http();
    const auto root = make_repo(tmp / "repo");
    auto project = api.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    ASSERT_EQ(project.status, 200) << project.body;

    // Two shell sessions, each printing without end, each followed by a
    // terminal client.
    std::vector<std::unique_ptr<Ws>> screens;
    for (const char* prompt : {"first", "second"}) {
      auto created = api.post("/api/v1/sessions",
                              json::serialize(json::object{{"project_id", text_of(project.json(), "id")},
                                                           {"prompt", prompt},
                                                           {"agent", "shell"}}));
      ASSERT_EQ(created.status, 200) << created.body;
      const std::string id = text_of(created.json(), "id");
      std::string agent;
      ASSERT_TRUE(eventually([&] {
        auto s = api.get("/api/v1/sessions/" + id).json().as_object();
        agent = process_of(s, "agent");
        return text_of(s, "status") == "running" && !agent.empty();
      })) << core.log();
      auto screen = std::make_unique<Ws>(core.port(), "/api/v1/ws/pty/" + agent, core.token());
      ASSERT_EQ(api.post("/api/v1/sessions/" + id + "/input", R"({"text":"yes streaming"})").status, 204);
      // Looked for frame by frame: the frames never stop coming.
      std::string shown;
      ASSERT_TRUE(eventually([&] {
        if (auto f = screen->next(std::chrono::milliseconds(50))) shown += f->data;
        if (shown.size() > 4096) shown.erase(0, shown.size() - 4096);
        return shown.find("streaming\r\nstreaming") != std::string::npos;
      })) << shown;
      screens.push_back(std::move(screen));
    }

    // The clients keep reading (and so answer the close) while the core stops.
    std::vector<std::thread> followers;
    for (auto& screen : screens) {
      followers.emplace_back([s = screen.get()] {
        while (s->next(std::chrono::seconds(30))) {
        }
      });
    }
    const int status = core.stop();
    for (auto& t : followers) t.join();
    EXPECT_EQ(status, 0) << core.log();
  }
}

TEST(ExitTest, NoAgentOutlivesACleanExit) {
  TempDir tmp;
  // The session's shell ignores both signals a stop sends first.
  const auto pid_file = tmp / "agent.pid";
  const auto stubborn = tmp / "stubborn-shell";
  write_file(stubborn, "#!/bin/sh\ntrap '' TERM HUP\necho $$ > '" + pid_file.string() +
                           ".tmp'\nmv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                           "'\nwhile :; do sleep 1; done\n");
  std::filesystem::permissions(stubborn, std::filesystem::perms::owner_all);
  Core core(tmp.path(), CoreOptions{{{"SHELL", stubborn.string()}}});
  Http api = core.http();
  const auto root = make_repo(tmp / "repo");
  auto project = api.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
  ASSERT_EQ(project.status, 200) << project.body;
  auto created = api.post("/api/v1/sessions", json::serialize(json::object{
                                                  {"project_id", text_of(project.json(), "id")},
                                                  {"prompt", "stay"},
                                                  {"agent", "shell"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })) << core.log();
  const pid_t pid = std::stoi(read_file(pid_file));
  ASSERT_TRUE(kelvo::testing::pid_running(pid));

  EXPECT_EQ(core.stop(), 0) << core.log();
  const bool gone = eventually([&] { return !kelvo::testing::pid_running(pid); });
  EXPECT_TRUE(gone) << "the agent outlived the core";
  if (!gone) ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace kelvo::e2e
