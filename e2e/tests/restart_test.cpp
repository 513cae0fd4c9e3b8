// A core killed without warning (kill -9) and started again on the same data
// folder: the sessions that were running come back idle, and resume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/git_hold.h"
#include "e2e/support/ws_events.h"
#include "testing/support/pids.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class RestartTest : public CoreTest {
 protected:
  // Kills the core outright (no shutdown sequence) and starts it again on
  // the same data folder, after `while_down` (which may change the files a
  // killed core leaves).
  void kill_and_restart(const std::function<void()>& while_down = {}) {
    const auto info = json::parse(read_file(core->data_dir() / "core.json"));
    const auto pid = static_cast<pid_t>(info.at("pid").to_number<std::int64_t>());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    core->stop();  // reaps it and whatever it left behind
    if (while_down) while_down();
    core = std::make_unique<Core>(tmp.path(), core_options());
    api.emplace(core->http());
  }

  // A shell session of `project_id` that runs: the created session.
  json::object running_shell(const std::string& project_id) {
    auto created = create_session(
        json::serialize(json::object{{"project_id", project_id}, {"prompt", "keep going"}, {"agent", "shell"}}));
    wait_session(text_of(created, "id"), [](const json::object& s) { return text_of(s, "status") == "running"; },
                 "running");
    return created;
  }

  // A project whose kelvo.toml names one teammate, Max, a developer, and
  // then holds `more`; the first board read puts him on the roster. Gives
  // the project's id.
  std::string project_with_max(const std::string& more = "") {
    auto project = add_project("repo");
    std::ofstream(fs::path(text_of(project, "root_path")) / "kelvo.toml")
        << "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n" << more;
    const std::string pid = text_of(project, "id");
    EXPECT_EQ(board_of(pid).at("teammates").as_array().size(), 1u);
    return pid;
  }
  json::object board_of(const std::string& pid) {
    auto r = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json().as_object() : json::object{};
  }
};

TEST_F(RestartTest, RunningSessionsAreIdleAfterAKillAndResume) {
  auto project = add_project("repo");
  auto created = running_shell(text_of(project, "id"));
  const std::string id = text_of(created, "id");

  kill_and_restart();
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

// A core whose git stops in the worktree creation of a session's setup.
class HeldSetupRestartTest : public RestartTest {
 protected:
  CoreOptions core_options() override { return {hold.env()}; }
  GitHold hold{tmp.path() / "hold", "worktree add"};
};

// Killed while a card's new session was being set up: the card does not stay
// Active on a session that will never run, keeping its teammate busy.
TEST_F(HeldSetupRestartTest, ACardWhoseSessionSetupWasCutShortGoesBackToReady) {
  const std::string pid = project_with_max();
  const auto board = [&] { return board_of(pid); };

  hold.arm();
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  ASSERT_TRUE(hold.wait_reached()) << "no session setup made its worktree";
  const auto card = [&] { return board().at("cards").as_array().at(0).as_object(); };
  ASSERT_TRUE(eventually([&] { return text_of(card(), "status") == "active"; }));
  const std::string session_id = text_of(card(), "session_id");

  kill_and_restart();
  hold.forget();  // the killed core's git died with it, making nothing

  const json::object after = session(session_id);
  EXPECT_EQ(text_of(after, "status"), "error");
  // Back in Ready, and taken again at once in a new session: nothing else
  // made a card Ready to ask for the pass.
  json::object again;
  ASSERT_TRUE(eventually([&] {
    again = card();
    return text_of(again, "status") == "active" && text_of(again, "session_id") != session_id;
  })) << json::serialize(again);
  const json::object b = board();
  EXPECT_EQ(text_of(b.at("teammates").as_array().at(0), "card_id"), id);
  // The new session's "took" note is written a moment after the card
  // shows it active.
  json::array list;
  std::string body;
  EXPECT_TRUE(eventually([&] {
    auto comments = api->get("/api/v1/cards/" + id + "/comments");
    body = comments.body;
    list = comments.status == 200 ? comments.array() : json::array{};
    return list.size() >= 3u;
  })) << body;
  ASSERT_EQ(list.size(), 3u) << body;
  EXPECT_EQ(text_of(list[0], "text"), "Max took this card.");
  EXPECT_EQ(text_of(list[1], "author"), "kelvo");
  EXPECT_EQ(text_of(list[1], "text"),
            "Kelvo was restarted before this card's session was set up, so nobody was working on it; it's back in "
            "Ready.");
  EXPECT_EQ(text_of(list[2], "text"), "Max took this card.");
}

// Whether the repository at `root` still has anything of the worktree at
// `worktree` or of `branch`: the folder, git's entry of it, the branch.
std::vector<std::string> left_of(const fs::path& root, const std::string& worktree, const std::string& branch) {
  std::vector<std::string> left;
  if (fs::exists(worktree)) left.push_back("the folder");
  if (git(root, {"worktree", "list", "--porcelain"}).find(worktree) != std::string::npos) left.push_back("the entry");
  if (run({"git", "rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, root).exit_code == 0) {
    left.push_back("the branch");
  }
  return left;
}

// Archived while git made its worktree: the archive's clean-up finds nothing
// yet, and the setup removes what git made once it finds the session
// archived.
TEST_F(HeldSetupRestartTest, ASessionArchivedWhileItsWorktreeIsMadeLeavesNothingBehind) {
  auto project = add_project("repo");
  const fs::path root = text_of(project, "root_path");
  hold.arm();
  auto created = create_session(json::serialize(
      json::object{{"project_id", text_of(project, "id")}, {"prompt", "keep going"}, {"agent", "shell"}}));
  const std::string id = text_of(created, "id");
  ASSERT_TRUE(hold.wait_reached()) << "the setup never made the worktree";
  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/archive", "{}").status, 204);
  hold.release(true);
  // The next session of the repository adds its worktree after that one:
  // once it runs, git has made the first.
  const std::string next = text_of(create_session(json::serialize(json::object{
                                       {"project_id", text_of(project, "id")}, {"prompt", "next"}, {"agent", "shell"}})),
                                   "id");
  wait_session(next, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");

  const std::string worktree = text_of(created, "worktree_path");
  const std::string branch = text_of(created, "branch");
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of(root, worktree, branch)).empty(); }))
      << "left behind: " << ::testing::PrintToString(left);
  EXPECT_EQ(text_of(session(id), "status"), "archived");
}

// Killed between marking a session archived and its clean-up: the next
// core removes the worktree and its entry, and keeps the branch, as that
// archive asked.
TEST_F(RestartTest, WhatAnArchivedSessionLeftIsRemovedAtTheNextStart) {
  auto project = add_project("repo");
  const fs::path root = text_of(project, "root_path");
  auto created = running_shell(text_of(project, "id"));
  const std::string id = text_of(created, "id");
  const std::string worktree = text_of(created, "worktree_path");
  const std::string branch = text_of(created, "branch");

  kill_and_restart([&] {
    write_db("UPDATE session SET status = 'archived', archived_at = 1 WHERE id = '" + id + "'");
    ASSERT_EQ(left_of(root, worktree, branch), (std::vector<std::string>{"the folder", "the entry", "the branch"}));
  });

  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of(root, worktree, branch)) == std::vector<std::string>{"the branch"}; }))
      << "left behind: " << ::testing::PrintToString(left);
}

// A core whose git stops in the worktree removal of an archive's clean-up.
class HeldRemovalRestartTest : public RestartTest {
 protected:
  CoreOptions core_options() override { return {hold.env()}; }
  GitHold hold{tmp.path() / "hold", "worktree remove"};
};

// Archived with consent to discard its unsaved work, killed while the
// clean-up removed the worktree: the next core finishes the removal as that
// archive asked, rather than keeping the worktree for its changes.
TEST_F(HeldRemovalRestartTest, AnArchiveThatMayDiscardChangesStillMayAfterAKill) {
  auto project = add_project("repo");
  const fs::path root = text_of(project, "root_path");
  auto created = running_shell(text_of(project, "id"));
  const std::string id = text_of(created, "id");
  const std::string worktree = text_of(created, "worktree_path");
  const std::string branch = text_of(created, "branch");
  write_file(fs::path(worktree) / "draft.txt", "unsaved\n");

  hold.arm();
  auto archived = api->post("/api/v1/sessions/" + id + "/archive", R"({"discard_changes":true})");
  ASSERT_EQ(archived.status, 204) << archived.body;
  ASSERT_TRUE(hold.wait_reached()) << "the clean-up never removed the worktree";
  kill_and_restart();
  hold.forget();  // the killed core's git died with it, removing nothing

  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of(root, worktree, branch)) == std::vector<std::string>{"the branch"}; }))
      << "left behind: " << ::testing::PrintToString(left);
  EXPECT_EQ(text_of(session(id), "status"), "archived");
}

// A repository whose checkout git stops in, in the middle: the file
// `m/held.txt` goes through a smudge filter that, once armed, says it was
// reached and waits for the gate (a FIFO) before it writes anything. What
// git checked out before it is there, what comes after is not, and git's
// worktree is still marked as being added: the state a kill of the core in
// a checkout of a big repository leaves.
class HeldCheckoutRestartTest : public RestartTest {
 protected:
  void SetUp() override {
    RestartTest::SetUp();
    ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
    std::map<std::string, std::string> files{{".gitattributes", "m/held.txt filter=hold\n"},
                                             {"m/held.txt", "held\n"}};
    for (char c = 'a'; c <= 'z'; ++c) files[std::string(1, c) + "/file.txt"] = std::string(1, c) + "\n";
    project = add_project("repo", files);
    root = text_of(project, "root_path");
    const std::string dir = (tmp / "hold").string();
    git(root, {"config", "filter.hold.smudge",
               "sh -c 'if [ -e " + dir + "/armed ]; then echo $$ > " + dir + "/reached; cat " + dir +
                   "/gate >/dev/null; fi; cat'"});
  }
  void TearDown() override {
    // A filter still waiting (the fault this guards against) is let go.
    std::filesystem::remove(tmp / "hold/armed");
    const int fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    RestartTest::TearDown();
  }
  std::filesystem::path gate() {
    std::filesystem::create_directories(tmp / "hold");
    return tmp / "hold/gate";
  }

  // A shell session whose worktree's checkout is held: the created session.
  // `filter` is the held filter's process id.
  json::object held_session() {
    write_file(tmp / "hold/armed", "");
    auto created = create_session(
        json::serialize(json::object{{"project_id", text_of(project, "id")}, {"prompt", "x"}, {"agent", "shell"}}));
    EXPECT_TRUE(eventually([&] {
      filter = std::atoi(read_file(tmp / "hold/reached").c_str());
      return filter > 0;
    })) << "git never reached the held file";
    EXPECT_NE(git(root, {"worktree", "list", "--porcelain"}).find("locked initializing"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(text_of(created, "worktree_path")) / "a/file.txt"));
    return created;
  }

  json::object project;
  fs::path root;
  pid_t filter = 0;
};

// Killed while git checked out a new session's worktree: the part it made
// is never taken for the worktree. The session ends in `error`, saying the
// setup was cut short and what to do; the part is gone, so nothing commits
// from it or runs an agent in it; the branch keeps its base, and an archive
// takes all of it.
TEST_F(HeldCheckoutRestartTest, AWorktreeCutHalfMadeIsNeverTakenAsWhole) {
  const json::object created = held_session();
  const std::string id = text_of(created, "id");
  const std::string worktree = text_of(created, "worktree_path");
  const std::string branch = text_of(created, "branch");
  const std::string base = git(root, {"rev-parse", "main"});

  kill_and_restart();
  // The checkout's own process outlived the add git ran it from; the next
  // core ends it before it looks at what it left.
  EXPECT_FALSE(kelvo::testing::pid_running(filter));

  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "error");
  EXPECT_EQ(text_of(after, "last_error"),
            "Setup was interrupted before the worktree was made. Archive this session and start a new one.");
  EXPECT_FALSE(fs::exists(worktree));
  auto commit = api->post("/api/v1/sessions/" + id + "/commit", R"({"message":"work"})");
  EXPECT_EQ(commit.status, 400) << commit.body;
  EXPECT_EQ(commit.title(), "the session's worktree is missing (" + worktree + ")");
  EXPECT_NE(api->post_empty("/api/v1/sessions/" + id + "/resume").status, 200);
  EXPECT_EQ(git(root, {"rev-parse", branch}), base) << "a commit came from the part";

  ASSERT_EQ(api->post("/api/v1/sessions/" + id + "/archive", R"({"delete_branch":true})").status, 204);
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of(root, worktree, branch)).empty(); }))
      << "left behind: " << ::testing::PrintToString(left);
}

// Archived while git checked its worktree out, then killed: git's mark of
// that add would refuse the removal at every start. The next core removes
// all of it as the archive asked.
TEST_F(HeldCheckoutRestartTest, AnArchiveCutWhileTheWorktreeWasMadeEndsAtTheNextStart) {
  const json::object created = held_session();
  const std::string id = text_of(created, "id");
  const std::string worktree = text_of(created, "worktree_path");
  const std::string branch = text_of(created, "branch");
  auto archived = api->post("/api/v1/sessions/" + id + "/archive", R"({"delete_branch":true,"discard_changes":true})");
  ASSERT_EQ(archived.status, 204) << archived.body;

  kill_and_restart();

  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = left_of(root, worktree, branch)).empty(); }))
      << "left behind: " << ::testing::PrintToString(left);
  EXPECT_EQ(core->log().find("archive cleanup failed"), std::string::npos) << core->log();
  EXPECT_EQ(text_of(session(id), "status"), "archived");
}

// A core whose card sessions run the fake Claude Code, answering at once.
class BoardRestartTest : public RestartTest {
 protected:
  CoreOptions core_options() override {
    return {{{"FAKE_AGENT_LOG", (tmp / "agents.log").string()}, {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }
};

// A core killed outright while its agents work: the chat agent in a turn
// that reads no input (a long tool call) and the terminal agent die with it
// at once, and what the shell started that lives on (a background job,
// which leads a group of its own and ignores the hangup) ends when the next
// core starts, before a second agent could work beside it.
TEST_F(BoardRestartTest, AgentsDieWithAKilledCoreAndWhatTheyLeftEndsAtTheNextStart) {
  std::ofstream(tmp / "rules.json") << json::serialize(json::object{
      {"chat", json::array{json::object{{"match", ""}, {"reply", "Done"}, {"wait", (tmp / "never").string()}}}}});
  auto project = add_project("repo");
  const std::string project_id = text_of(project, "id");
  create_session(json::serialize(json::object{{"project_id", project_id}, {"prompt", "go"}, {"agent", "claude-code"}}));
  const fs::path pids = tmp / "shell.pids";
  const std::string shell_id = text_of(
      create_session(json::serialize(json::object{{"project_id", project_id}, {"prompt", "x"}, {"agent", "shell"}})),
      "id");
  wait_session(shell_id, [](const json::object& s) { return text_of(s, "status") == "running"; }, "running");
  auto typed = api->post("/api/v1/sessions/" + shell_id + "/input",
                         json::serialize(json::object{{"text", "trap '' HUP; sleep 3600 & echo $$ $! > '" +
                                                                   pids.string() + ".tmp' && mv '" + pids.string() +
                                                                   ".tmp' '" + pids.string() + "'"}}));
  ASSERT_EQ(typed.status, 204) << typed.body;
  // The chat agent took its message and works on it, reading nothing.
  std::vector<json::object> inputs;
  ASSERT_TRUE(eventually([&] { return !(inputs = agent_log_records(tmp / "agents.log", "input")).empty(); }))
      << read_file(tmp / "agents.log");
  const auto chat_agent = static_cast<pid_t>(inputs.at(0).at("pid").as_int64());
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); })) << core->log();
  pid_t shell = 0, job = 0;
  std::istringstream(read_file(pids)) >> shell >> job;
  for (const pid_t p : {chat_agent, shell, job}) ASSERT_TRUE(kelvo::testing::pid_running(p)) << p;

  const auto info = json::parse(read_file(core->data_dir() / "core.json"));
  ASSERT_EQ(::kill(static_cast<pid_t>(info.at("pid").to_number<std::int64_t>()), SIGKILL), 0);
  core->stop();
  for (const pid_t p : {chat_agent, shell}) {
    EXPECT_TRUE(eventually([&] { return !kelvo::testing::pid_running(p); })) << "the agent " << p << " outlived the core";
  }

  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  // Ended before the core said it listens.
  EXPECT_FALSE(kelvo::testing::pid_running(job)) << "the shell's job outlived the next start";
  for (const pid_t p : {chat_agent, job}) {
    if (kelvo::testing::pid_running(p)) ::kill(p, SIGKILL);
  }
}

// A Codex chat turn whose work goes on (a long command) in a core killed
// outright: `codex exec` is a launcher whose child is the real program (as
// under a Node without execve), and the launcher alone gets the kill the
// core's children get as it ends. The program dies with the core all the
// same, at once, not when its turn ends, and what it started with it.
TEST_F(BoardRestartTest, ACodexTurnsProgramDiesWithAKilledCore) {
  const std::string project_id = text_of(add_project("repo"), "id");
  create_session(json::serialize(json::object{{"project_id", project_id}, {"prompt", "hang"}, {"agent", "codex"}}));
  std::vector<json::object> prompts, children;
  ASSERT_TRUE(eventually([&] {
    prompts = agent_log_records(tmp / "agents.log", "prompt");
    children = agent_log_records(tmp / "agents.log", "child");
    return !prompts.empty() && !children.empty();
  })) << read_file(tmp / "agents.log");
  const auto program = static_cast<pid_t>(prompts.at(0).at("pid").as_int64());
  const auto command = static_cast<pid_t>(children.at(0).at("pid").as_int64());
  for (const pid_t p : {program, command}) ASSERT_TRUE(kelvo::testing::pid_running(p)) << p;

  const auto info = json::parse(read_file(core->data_dir() / "core.json"));
  ASSERT_EQ(::kill(static_cast<pid_t>(info.at("pid").to_number<std::int64_t>()), SIGKILL), 0);
  core->stop();
  EXPECT_TRUE(eventually([&] { return !kelvo::testing::pid_running(program); }))
      << "Codex's program outlived the core";
  EXPECT_TRUE(eventually([&] { return !kelvo::testing::pid_running(command); }))
      << "the command Codex ran outlived the core";
  for (const pid_t p : {program, command}) {
    if (kelvo::testing::pid_running(p)) ::kill(p, SIGKILL);
  }
}

// Killed or stopped while a plain chat session's answer streamed (as
// Claude Code streams a slow one, captured): nothing of the turn but the
// user's message was stored, and no end will ever come for it. The next
// core says so in the transcript, as it says so on a card.
class ChatTurnCutOffTest : public BoardRestartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChatTurnCutOffTest, IsToldInItsTranscript) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "first", "replay": "claude-chat-queued-two"}]})";
  const std::string project_id = text_of(add_project("repo"), "id");
  std::optional<EventStream> events(std::in_place, *core);
  const std::string id = text_of(create_session(json::serialize(json::object{
                                     {"project_id", project_id}, {"prompt", "first [slow:8]"}, {"agent", "claude-code"}})),
                                 "id");
  const auto streaming = events->until("chat_item", [&](const json::object& e) {
    const json::value& data = e.at("data");
    return text_of(data, "session_id") == id && text_of(data.at("item"), "kind") == "text";
  });
  ASSERT_FALSE(streaming.empty()) << "the answer never streamed";
  if (GetParam()) {
    kill_and_restart();
  } else {
    core->stop();  // asked to stop, as a user's log-out or shutdown asks
    core = std::make_unique<Core>(tmp.path(), core_options());
    api.emplace(core->http());
  }
  events.reset();

  const json::object after = session(id);
  EXPECT_EQ(text_of(after, "status"), "idle");
  auto chat = api->get("/api/v1/sessions/" + id + "/chat");
  ASSERT_EQ(chat.status, 200) << chat.body;
  const json::value items = chat.json();
  std::vector<std::string> said;
  for (const auto& item : items.as_array()) said.push_back(text_of(item, "kind") + ": " + text_of(item, "text"));
  // A stop stores what streamed before it (a kill cannot): the turn's
  // text, if any, stands between the message and the notice.
  if (!GetParam()) std::erase_if(said, [](const std::string& s) { return s.starts_with("text: "); });
  EXPECT_EQ(said, (std::vector<std::string>{"user: first [slow:8]",
                                            "notice: Kelvo was restarted while the agent was working. Send a message "
                                            "to continue where it left off."}));
}

INSTANTIATE_TEST_SUITE_P(ByAKillOrAStop, ChatTurnCutOffTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Killed" : "Stopped"); });

// Killed right after a card session finished its turn, within the wait
// before the board looks at it: the next core hands the card in.
TEST_F(BoardRestartTest, ATurnThatEndedJustBeforeAKillIsHandedInByTheNextCore) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #1", "reply": "Done: fixed it"}]})";
  const std::string pid = project_with_max();
  const auto board = [&] { return board_of(pid); };
  const std::string max = text_of(board().at("teammates").as_array().at(0), "id");

  std::optional<EventStream> events(std::in_place, *core);
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  auto seen = events->until("session_attention", [](const json::object& e) {
    return text_of(e.at("data"), "kind") == "finished";
  });
  ASSERT_FALSE(seen.empty()) << "the card session never finished its turn";
  kill_and_restart();
  events.reset();

  const auto card = [&] { return board().at("cards").as_array().at(0).as_object(); };
  json::object after;
  ASSERT_TRUE(eventually([&] {
    after = card();
    return text_of(after, "status") == "review";
  })) << json::serialize(after);
  auto comments = api->get("/api/v1/cards/" + id + "/comments");
  ASSERT_EQ(comments.status, 200) << comments.body;
  std::vector<std::string> said;
  for (const auto& c : comments.array()) said.push_back(text_of(c, "author") + ": " + text_of(c, "text"));
  EXPECT_EQ(said, (std::vector<std::string>{"kelvo: Max took this card.", max + ": Done: fixed it",
                                            "kelvo: Max finished a turn; it's ready for you to review."}));
  EXPECT_EQ(text_of(board().at("teammates").as_array().at(0), "state"), "free");
}

// Killed while two card sessions were in a turn, one of which the owner had
// stopped: the turn the kill cut off never ends, so its card waits for the
// owner, who lets the teammate carry on; the stopped one is the owner's
// doing and stays as it was, not handed in for review.
TEST_F(BoardRestartTest, ATurnCutOffByAKillWaitsForTheOwnerAndAStoppedOneStaysAsItWas) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #1", "play": "hang"},
    {"match": "Card #2", "play": "hang"}, {"match": "", "reply": "Carried on"}]})";
  auto project = add_project("repo");
  std::ofstream(fs::path(text_of(project, "root_path")) / "kelvo.toml")
      << "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n"
      << "[[team.members]]\nid = \"ann\"\nname = \"Ann\"\nrole = \"developer\"\n";
  const std::string pid = text_of(project, "id");
  ASSERT_EQ(board_of(pid).at("teammates").as_array().size(), 2u);
  const auto board = [&] { return board_of(pid); };
  const auto card = [&](const std::string& id) {
    const json::object b = board();
    for (const auto& c : b.at("cards").as_array())
      if (text_of(c, "id") == id) return c.as_object();
    return json::object{};
  };
  const auto comments = [&](const std::string& id) {
    auto r = api->get("/api/v1/cards/" + id + "/comments");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> said;
    if (r.status == 200) {
      for (const auto& c : r.array()) said.push_back(text_of(c, "author") + ": " + text_of(c, "text"));
    }
    return said;
  };
  const auto hanging = [&](std::size_t n) {
    return eventually([&] { return agent_log_records(tmp / "agents.log", "child").size() >= n; });
  };

  auto first = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string stopped = text_of(first.json(), "id");
  ASSERT_TRUE(hanging(1)) << "the first card's turn never began";
  auto second = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix logout","status":"ready"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string cut = text_of(second.json(), "id");
  ASSERT_TRUE(hanging(2)) << "the second card's turn never began";

  const std::string stopped_session = text_of(card(stopped), "session_id");
  ASSERT_EQ(api->post_empty("/api/v1/sessions/" + stopped_session + "/interrupt").status, 204);
  ASSERT_TRUE(eventually([&] {
    auto said = api->get("/api/v1/sessions/" + stopped_session + "/chat");
    return said.status == 200 && said.body.find(R"("kind":"turn_end")") != std::string::npos;
  })) << "the stopped turn never ended";
  const std::vector<std::string> stopped_said = comments(stopped);
  kill_and_restart();

  json::object after;
  ASSERT_TRUE(eventually([&] {
    after = card(cut);
    return after.contains("blocked") && !after.at("blocked").is_null();
  })) << json::serialize(after);
  const std::string restarted = "Kelvo was restarted while the agent was working on this card. Comment to have it "
                                "carry on.";
  EXPECT_EQ(text_of(after, "status"), "active");
  EXPECT_EQ(text_of(after, "blocked"), restarted);
  const std::string mate = text_of(after, "assignee");
  EXPECT_NE(mate, text_of(card(stopped), "assignee"));
  std::vector<std::string> said = comments(cut);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], mate + ": " + restarted);

  auto answered = api->post("/api/v1/cards/" + cut + "/comments", R"({"text":"go on"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_TRUE(eventually([&] { return text_of(card(cut), "status") == "review"; })) << json::serialize(card(cut));
  // The watcher looked at every card before it handled this turn's end.
  const json::object left = card(stopped);
  EXPECT_EQ(text_of(left, "status"), "active");
  EXPECT_TRUE(left.at("blocked").is_null()) << json::serialize(left);
  EXPECT_EQ(comments(stopped), stopped_said);
}

// Killed while the setup script of a card's new session ran, its worktree
// made: the card's prompt never reached an agent, so the card goes back to
// Ready and is taken again in a new session, the only one given the prompt;
// the first session stays, idle, with nothing said in it.
TEST_F(BoardRestartTest, ACardWhoseSessionWasCutShortInItsSetupScriptIsTakenAgain) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "Card #1", "reply": "Done: fixed it"}]})";
  const fs::path reached = tmp / "setup-reached";
  const fs::path go = tmp / "setup-go";
  const std::string pid = project_with_max("[setup]\nscript = \"touch '" + reached.string() + "'; until [ -e '" +
                                           go.string() + "' ]; do sleep 0.05; done\"\n");
  const std::string trust = "/api/v1/projects/" + pid + "/config/trust";
  auto approved = api->post(trust, json::serialize(json::object{{"hash", text_of(api->get(trust).json(), "hash")}}));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto card = [&] { return board_of(pid).at("cards").as_array().at(0).as_object(); };

  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  ASSERT_TRUE(eventually([&] { return fs::exists(reached); })) << "the card session's setup script never ran";
  const std::string first = text_of(card(), "session_id");
  ASSERT_EQ(text_of(session(first), "status"), "setting_up");
  kill_and_restart();

  json::object again;
  ASSERT_TRUE(eventually([&] {
    again = card();
    return text_of(again, "status") == "active" && text_of(again, "session_id") != first;
  })) << json::serialize(again);
  std::ofstream{go};
  ASSERT_TRUE(eventually([&] { return text_of(card(), "status") == "review"; })) << json::serialize(card());

  const json::object left = session(first);
  EXPECT_EQ(text_of(left, "status"), "idle");
  EXPECT_TRUE(fs::exists(text_of(left, "worktree_path")));
  auto said = api->get("/api/v1/sessions/" + first + "/chat");
  ASSERT_EQ(said.status, 200) << said.body;
  EXPECT_EQ(said.json(), json::array()) << said.body;
  EXPECT_EQ(agent_log_records(tmp / "agents.log", "input").size(), 1u) << "the card's prompt was given twice";
  auto comments = api->get("/api/v1/cards/" + id + "/comments");
  ASSERT_EQ(comments.status, 200) << comments.body;
  std::vector<std::string> notes;
  for (const auto& c : comments.array()) notes.push_back(text_of(c, "text"));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Max took this card.",
                       "Kelvo was restarted before this card's session was set up, so nobody was working on it; "
                       "it's back in Ready.",
                       "Max took this card.", "Done: fixed it", "Max finished a turn; it's ready for you to review."}));
}

// A Ready card waiting when the core stops (nobody could take it then) is
// taken by the next core once kelvo.toml names someone, with nobody
// reading the board or touching a card.
TEST_F(BoardRestartTest, AReadyCardWaitingAtTheStartIsTaken) {
  std::ofstream(tmp / "rules.json") << R"({"chat": [{"match": "", "reply": "Done"}]})";
  auto project = add_project("repo");
  const std::string pid = text_of(project, "id");
  auto created = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Fix login","status":"ready"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = text_of(created.json(), "id");
  ASSERT_EQ(core->stop(), 0);
  ASSERT_EQ(read_db("SELECT status FROM card WHERE id = '" + id + "'"), "ready");

  std::ofstream(fs::path(text_of(project, "root_path")) / "kelvo.toml")
      << "[[team.members]]\nid = \"max\"\nname = \"Max\"\nrole = \"developer\"\n";
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  EXPECT_TRUE(eventually([&] { return read_db("SELECT status FROM card WHERE id = '" + id + "'") != "ready"; }));
  EXPECT_EQ(read_db("SELECT t.name FROM card c JOIN teammate t ON t.id = c.assignee WHERE c.id = '" + id + "'"),
            "Max");
  EXPECT_EQ(read_db("SELECT text FROM card_comment WHERE card_id = '" + id + "' ORDER BY created_at, rowid"),
            "Max took this card.");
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
