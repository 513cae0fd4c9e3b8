// Which conversation a resumed Codex terminal session takes up: Codex's
// records of the session's own folder since the session was made, else the
// thread its notify program reported; never another session's, which
// "resume --last" took with older versions.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/adapters/clis.h"
#include "core/adapters/codex_conversation.h"
#include "core/adapters/tests/scoped_env.h"
#include "core/ids/ids.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters::codex {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::write_file;

// The session began at this moment (Unix ms): 2026-12-17T09:30:00Z.
constexpr std::int64_t kSince = 1'797'499'800'000;

// One conversation file as Codex writes it: its first line describes the
// conversation (among much else, its instructions: a long line), then its
// items; the file is written as the conversation goes on.
struct Record {
  std::string id, cwd;
  std::int64_t last_active;  // Unix ms
  std::string day = "2026/12/17";
  std::string first_line = "";  // in place of the description
};

void records(const fs::path& sessions, const std::vector<Record>& rows) {
  for (const Record& r : rows) {
    const fs::path file = sessions / r.day / ("rollout-2026-12-17T09-31-00-" + r.id + ".jsonl");
    const std::string line =
        r.first_line.empty()
            ? R"({"timestamp":"2026-12-17T09:31:00.000Z","type":"session_meta","payload":{"session_id":")" + r.id +
                  R"(","id":")" + r.id + R"(","timestamp":"2026-12-17T09:31:00.000Z","cwd":")" + r.cwd +
                  R"(","originator":"codex-tui","cli_version":"0.163.0","base_instructions":{"text":")" +
                  std::string(30000, 'x') + R"("}}})"
            : r.first_line;
    write_file(file, line + "\n" + R"({"type":"response_item","payload":{"type":"message","role":"user"}})" + "\n");
    const auto at = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(r.last_active));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
  }
}

class CodexConversationTest : public ::testing::Test {
 protected:
  ConversationSearch search() {
    ConversationSearch s;
    s.sessions_folder = tmp / "codex/sessions";
    s.worktree = tmp / "worktrees/a";
    s.since_ms = kSince;
    return s;
  }
  std::string own() const { return (tmp / "worktrees/a").string(); }
  std::string other() const { return (tmp / "worktrees/b").string(); }

  kelvo::testing::TempDir tmp;
};

// Codex's records of the session's own folder, last active since the
// session began, win over the thread reported; each row a record that
// must not be taken.
TEST_F(CodexConversationTest, ItsOwnFolderSinceItBeganTheLastActive) {
  struct Case {
    const char* what;
    std::vector<Record> rows;
    std::optional<std::string> recorded;
    std::optional<std::string> want;
  };
  const std::string id_a = "01a2834e-c8d3-7462-8e36-140e8ababed5";
  const std::string id_b = "01a2834e-c8d3-7462-8e36-140e8ababed6";
  const std::string id_c = "01a2834e-c8d3-7462-8e36-140e8ababed7";
  const Case cases[] = {
      {"its own, beside another session's later one",
       {{id_a, own(), kSince + 1000}, {id_b, other(), kSince + 9000}}, std::nullopt, id_a},
      {"the last active of its own", {{id_a, own(), kSince + 1000}, {id_c, own(), kSince + 5000}}, "t-reported",
       id_c},
      {"one only another session's: the reported thread", {{id_b, other(), kSince + 9000}}, "t-reported",
       "t-reported"},
      {"one only another session's, nothing reported: a new conversation", {{id_b, other(), kSince + 9000}},
       std::nullopt, std::nullopt},
      // An earlier session's in the same folder (archived since, its folder
      // used again), not active since.
      {"an earlier session's", {{id_a, own(), kSince - 60'000}}, std::nullopt, std::nullopt},
      {"in a day folder long before", {{id_a, own(), kSince + 1000, "2026/11/02"}}, std::nullopt, std::nullopt},
      {"a line of another kind",
       {{id_a, own(), kSince + 1000, "2026/12/17",
         R"({"type":"response_item","payload":{"id":"x","cwd":")" + own() + R"("}})"}},
       std::nullopt, std::nullopt},
      {"no JSON", {{id_a, own(), kSince + 1000, "2026/12/17", "{\"type\":\"session_meta\",\"payl"}}, std::nullopt,
       std::nullopt},
      {"an id that reads as an option", {{"-c", own(), kSince + 1000}}, std::nullopt, std::nullopt},
      {"a reported thread that reads as an option", {}, "--last", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "codex");
    records(tmp / "codex/sessions", c.rows);
    ConversationSearch s = search();
    s.recorded = c.recorded;
    EXPECT_EQ(own_conversation(s), c.want);
  }
}

// The folder Codex records is the one it runs in, links resolved.
TEST_F(CodexConversationTest, TheFolderGivenThroughALinkIsItsOwn) {
  fs::create_directories(tmp / "worktrees/a");
  fs::create_symlink(tmp / "worktrees", tmp / "linked");
  records(tmp / "codex/sessions", {{"c-own", own(), kSince + 1000}});
  ConversationSearch s = search();
  s.worktree = tmp / "linked/a";
  EXPECT_EQ(own_conversation(s), "c-own");
}

// A resume launches Codex on the conversation found in the records of the
// home its `[agents]` entry gives it, since the session's id says it was
// made; the id goes on the command line and is recorded. Without one, a
// new conversation, never "--last".
TEST_F(CodexConversationTest, AResumeLaunchesItsOwnConversation) {
  kelvo::testing::ScopedEnv path("PATH", std::string(KELVO_TEST_FIXTURES) + "/fake-agents");
  kelvo::testing::ScopedEnv home("HOME", (tmp / "home").string());
  std::array<std::uint8_t, 10> random{};
  LaunchContext ctx;
  ctx.session_id = ids::encode_ulid(kSince, random);
  ctx.worktree = tmp / "worktrees/a";
  ctx.state_dir = tmp / "logs";
  ctx.hook_command = "kelvo-core hook";
  ctx.resume = true;
  config::AgentConfig entry;
  entry.env = {{"CODEX_HOME", (tmp / "agent-home").string()}};
  ctx.agent_config = entry;
  struct Case {
    const char* what;
    std::vector<Record> rows;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"its records", {{"c-own", own(), kSince + 1000}, {"c-other", other(), kSince + 9000}}, "c-own"},
      {"only another session's", {{"c-other", other(), kSince + 9000}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "agent-home");
    records(tmp / "agent-home/sessions", c.rows);
    // The core's own home holds another record of the folder: not the one
    // the program reads.
    records(tmp / "home/.codex/sessions", {{"c-core-home", own(), kSince + 20000}});
    auto spec = clis::Codex().launch(ctx);
    ASSERT_TRUE(spec) << spec.error().message();
    const std::vector<std::string> notify{"-c", R"(notify=["kelvo-core","hook"])"};
    std::vector<std::string> want = notify;
    if (c.want) want.insert(want.begin(), {"resume", *c.want});
    EXPECT_EQ(spec->args, want);
    EXPECT_EQ(spec->agent_session_id, c.want);
  }
}

}  // namespace
}  // namespace kelvo::adapters::codex
