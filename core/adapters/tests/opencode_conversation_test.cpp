// Which conversation a resumed OpenCode session takes up: OpenCode's
// records of the session's own folder since the session was made, else the
// id it printed as it last exited, else the one recorded; never another
// session's.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/adapters/clis.h"
#include "core/adapters/opencode_conversation.h"
#include "core/ids/ids.h"
#include "core/adapters/tests/captured_screens.h"
#include "core/adapters/tests/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters::opencode {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::write_file;

// The session began at this moment (Unix ms).
constexpr std::int64_t kSince = 1'797'477'000'000;

void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// OpenCode's records as it keeps them (the columns read here, of its
// `session` table), one row per conversation.
struct Row {
  std::string id, directory;
  std::int64_t created, updated;
  const char* parent = nullptr;
  bool archived = false;
};

void records(const fs::path& folder, const std::vector<Row>& rows) {
  fs::create_directories(folder);
  std::string sql =
      "CREATE TABLE session (id text PRIMARY KEY, project_id text NOT NULL, workspace_id text, parent_id text, "
      "slug text NOT NULL, directory text NOT NULL, title text NOT NULL, version text NOT NULL, "
      "time_created integer NOT NULL, time_updated integer NOT NULL, time_archived integer);";
  for (const Row& r : rows) {
    sql += "INSERT INTO session VALUES ('" + r.id + "', 'p1', NULL, " +
           (r.parent ? "'" + std::string(r.parent) + "'" : std::string("NULL")) + ", 's', '" + r.directory +
           "', 't', '1.19.5', " + std::to_string(r.created) + ", " + std::to_string(r.updated) + ", " +
           (r.archived ? std::to_string(r.updated) : std::string("NULL")) + ");";
  }
  exec(folder / "opencode.db", sql);
}

// What OpenCode 1.19.5 printed as it exited (the capture's goodbye, its id
// scrubbed), the id put back in.
std::string goodbye(const std::string& id) {
  std::string bytes = captured::slurp(captured::screens() / "opencode/own-conversation/04-exit.ansi");
  const std::string scrubbed = "ses_11111111111111111111111111";
  const auto at = bytes.find(scrubbed);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, scrubbed.size(), id);
  return bytes;
}

class OwnConversationTest : public ::testing::Test {
 protected:
  ConversationSearch search() {
    ConversationSearch s;
    s.data_folder = tmp / "data/opencode";
    s.worktree = tmp / "worktrees/a";
    s.since_ms = kSince;
    s.terminal_log = tmp / "logs/agent.log";
    return s;
  }
  std::string own() const { return (tmp / "worktrees/a").string(); }

  kelvo::testing::TempDir tmp;
};

// In OpenCode's records, only the session's own folder, since it began, its
// top-level conversations not archived count: the latest of those.
TEST_F(OwnConversationTest, OpenCodesRecordsOfItsOwnFolderSinceItBegan) {
  const std::string other = (tmp / "worktrees/b").string();
  records(tmp / "data/opencode",
          {
              {"ses_own_older", own(), kSince + 10, kSince + 20},
              {"ses_own", own(), kSince + 30, kSince + 40},
              // Another session's, later: --continue would take it.
              {"ses_other", other, kSince + 50, kSince + 90},
              // An earlier session's in the same folder (archived since, its
              // folder used again), updated late.
              {"ses_earlier_session", own(), kSince - 5000, kSince + 95},
              // A sub-agent's of the own conversation, and one archived.
              {"ses_sub_agent", own(), kSince + 60, kSince + 99, "ses_own"},
              {"ses_archived", own(), kSince + 70, kSince + 98, nullptr, true},
          });
  write_file(tmp / "logs/agent.log", goodbye("ses_printed"));
  ConversationSearch s = search();
  s.recorded = "ses_recorded";
  EXPECT_EQ(own_conversation(s), "ses_own");
}

// Records that can be read are the word: none of the session's own there (a
// conversation the user deleted, or none yet) is a new conversation, even
// with an id printed or recorded, never another session's.
TEST_F(OwnConversationTest, ReadableRecordsWithoutItsOwnGiveANewConversation) {
  records(tmp / "data/opencode", {{"ses_other", (tmp / "worktrees/b").string(), kSince + 50, kSince + 90}});
  write_file(tmp / "logs/agent.log", goodbye("ses_deleted"));
  ConversationSearch s = search();
  s.recorded = "ses_deleted";
  EXPECT_EQ(own_conversation(s), std::nullopt);
}

// The folder OpenCode records is the one it runs in, links resolved.
TEST_F(OwnConversationTest, TheFolderGivenThroughALinkIsItsOwn) {
  fs::create_directories(tmp / "worktrees/a");
  fs::create_symlink(tmp / "worktrees", tmp / "linked");
  records(tmp / "data/opencode", {{"ses_own", own(), kSince + 30, kSince + 40}});
  ConversationSearch s = search();
  s.worktree = tmp / "linked/a";
  EXPECT_EQ(own_conversation(s), "ses_own");
}

// Without records to read, the id it printed as it last exited, else the
// one recorded, else nothing: each row a source taken away.
TEST_F(OwnConversationTest, WithoutRecordsThePrintedIdThenTheRecordedOne) {
  struct Case {
    const char* what;
    bool other_layout;  // a database without the table (another version's)
    bool since;         // the session's start known
    std::string log;
    std::optional<std::string> recorded;
    std::optional<std::string> want;
  };
  const std::string two_runs = goodbye("ses_first") + "\x1b[?1049h later run's screens" + goodbye("ses_last");
  const Case cases[] = {
      {"no database: the last goodbye", false, true, two_runs, "ses_recorded", "ses_last"},
      {"another layout", true, true, two_runs, std::nullopt, "ses_last"},
      {"the session's start unknown", false, false, goodbye("ses_printed"), std::nullopt, "ses_printed"},
      // Killed or crashed: nothing printed.
      {"no goodbye: the recorded id", false, true, "\x1b[?1049h screens, then killed", "ses_recorded",
       "ses_recorded"},
      {"a recorded id that reads as an option", false, true, "", "-c", std::nullopt},
      {"nothing at all", false, true, "", std::nullopt, std::nullopt},
      // Words of a conversation quoting a command are no goodbye.
      {"a quoted command", false, true, "run opencode -s ses_quoted to see it", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "data");
    if (c.other_layout) {
      fs::create_directories(tmp / "data/opencode");
      exec(tmp / "data/opencode/opencode.db", "CREATE TABLE conversations (id text);");
    } else {
      // An earlier session's records would be the word were the start unknown.
      if (!c.since) records(tmp / "data/opencode", {{"ses_earlier_session", own(), kSince - 5000, kSince}});
    }
    write_file(tmp / "logs/agent.log", c.log);
    ConversationSearch s = search();
    if (!c.since) s.since_ms.reset();
    s.recorded = c.recorded;
    EXPECT_EQ(own_conversation(s), c.want);
  }
}

// A resume launches OpenCode on the conversation found where the session's
// own things are: OpenCode's records in the data folder its `[agents]`
// entry gives it, since the session's id says it was made; its terminal
// log in its state folder. The id goes on the command line and is recorded.
TEST_F(OwnConversationTest, AResumeLaunchesAndRecordsItsOwnConversation) {
  kelvo::testing::ScopedEnv path("PATH", std::string(KELVO_TEST_FIXTURES) + "/fake-agents");
  std::array<std::uint8_t, 10> random{};
  LaunchContext ctx;
  ctx.session_id = ids::encode_ulid(kSince, random);
  ctx.worktree = tmp / "worktrees/a";
  ctx.state_dir = tmp / "logs";
  ctx.resume = true;
  ctx.resume_id = "ses_recorded";
  config::AgentConfig entry;
  entry.env = {{"XDG_DATA_HOME", (tmp / "agent-data").string()}};
  ctx.agent_config = entry;
  write_file(tmp / "logs/agent.log", goodbye("ses_printed"));
  struct Case {
    const char* what;
    std::vector<Row> rows;  // OpenCode's records, when it keeps them
    std::string want;
  };
  const Case cases[] = {
      {"its records", {{"ses_own", own(), kSince + 30, kSince + 40}, {"ses_before", own(), kSince - 1, kSince + 90}},
       "ses_own"},
      {"no records: the id it printed", {}, "ses_printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp / "agent-data");
    if (!c.rows.empty()) records(tmp / "agent-data/opencode", c.rows);
    auto spec = clis::OpenCode().launch(ctx);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->args, (std::vector<std::string>{"-s", c.want}));
    EXPECT_EQ(spec->agent_session_id, c.want);
  }
}

// The goodbye each version printed, as captured.
TEST(GoodbyeTest, EachVersionsGoodbyeGivesItsId) {
  for (const char* version : {"opencode", "opencode@1.18.33", "opencode@1.18.25"}) {
    SCOPED_TRACE(version);
    const std::string exit =
        captured::slurp(captured::screens() / version / "own-conversation/04-exit.ansi");
    EXPECT_EQ(goodbye_conversation(exit), "ses_11111111111111111111111111");
  }
}

TEST(DataFolderTest, TheAgentsEnvironmentThenTheCores) {
  using kelvo::testing::ScopedEnv;
  ScopedEnv home("HOME", "/home/me");
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_folder({}), "/home/me/.local/share/opencode");
    EXPECT_EQ(data_folder({{"HOME", "/home/agent"}}), "/home/agent/.local/share/opencode");
    EXPECT_EQ(data_folder({{"XDG_DATA_HOME", "/agent/data"}}), "/agent/data/opencode");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "/core/data");
  EXPECT_EQ(data_folder({}), "/core/data/opencode");
  // Set but empty counts as unset.
  EXPECT_EQ(data_folder({{"XDG_DATA_HOME", ""}}), "/home/me/.local/share/opencode");
}

}  // namespace
}  // namespace kelvo::adapters::opencode
