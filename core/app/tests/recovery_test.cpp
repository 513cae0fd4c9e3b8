/*
 * Runs recovery against the state an earlier run may leave and checks what it makes of it. Apart
 * from one test that stops a real core and builds a second, the tests write session, card and
 * event rows straight into the database, add worktree folders or transcripts on disk where they
 * matter, and then call recover(). Results are read back through the session, chat and board
 * services and through the value recover() returns: a count of resets, projects with Ready cards
 * and worktrees left behind. Rows have to be complete before recover() runs, since it judges what
 * is stored at that moment. Several tests call it twice to show that a second start adds nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// Fixture for states that would be hard to reach by running an agent. It owns one project on a
// fresh repository and can insert a session in whatever status a test needs, without starting a
// process.
class RecoveryTest : public ServiceTest {
 protected:
  // Inserts a session row directly and returns its id. The row names a worktree folder that isn't
  // there, `/nowhere`, so a session counts as having no worktree unless `extra_sql` points it at
  // one. `extra_sql` runs after the insert with the new id bound as ?1, so it must use that
  // parameter and can override whichever column the insert filled.
  std::string stored(const std::string& mode, const std::string& status, const std::string& extra_sql = "") {
    // Static, so the counter runs on across tests and repeated calls: the suffixes go 0, 1, 2 and
    // no two rows made in one process share an id.
    static int n = 0;
    const std::string id = "01RECOVERSESSION0000000000" + std::to_string(n++);
    auto conn = db_->lock();
    // ?1 is bound twice, as the id and as the hook token, which gives each row its own token
    // without another counter. The agent is fixed here; a test that needs another one changes it
    // through `extra_sql`.
    EXPECT_TRUE(conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at) "
        "VALUES (?1, ?2, 't', 't', 'claude-code', ?3, 'b', 'main', '/nowhere', ?4, ?1, 0, 5)",
        {db::Value(id), db::Value(project_.id), db::Value(mode), db::Value(status)}));
    if (!extra_sql.empty()) {
      EXPECT_TRUE(conn->execute(extra_sql, {db::Value(id)}));
    }
    return id;
  }

  // Gives the session's transcript as JSON texts in stored order, so that a test can compare or
  // search whole items without unpacking each body type.
  std::vector<std::string> items(const std::string& id) {
    std::vector<std::string> out;
    // Held in a named variable because a range-for directly over `chat_items(id).value()` could
    // iterate into a result that is already destroyed.
    const auto stored_items = app_->chat->chat_items(id).value();
    for (const auto& item : stored_items) out.push_back(json::to_string(item));
    return out;
  }

  // The base fixture goes first, as the members used here come from it. `project_` has to be set
  // before a test calls stored(), which puts its id into the row.
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo());
  }

  types::Project project_;
};

// The base case: a project with no sessions and no cards gives a zero count and no project to
// dispatch for.
TEST_F(RecoveryTest, NothingToDo) {
  const auto recovered = app_->recovery->recover().value();
  EXPECT_EQ(recovered.reset, 0u);
  EXPECT_TRUE(recovered.with_ready_cards.empty());
}

TEST_F(RecoveryTest, RestartAfterACrashLeavesSessionsIdleAndResumable) {
  const types::Session s = create({.project_id = project_.id, .prompt = "x", .agent = "shell"});
  // Without this wait the core could be stopped while the session is still being set up, which
  // recovery treats differently from a running one.
  wait_status(s.id, types::SessionStatus::running);

  // The core dies; its successor finds the stored state of the old run.
  stop(*app_->sessions);
  // A second core over the state the first one stored. The first object stays alive, so the test
  // can still query it below.
  auto next = make();
  EXPECT_EQ(next->recovery->recover().value().reset, 1u);
  const types::Session after = next->sessions->get(s.id).value();
  EXPECT_EQ(after.status, types::SessionStatus::idle);
  EXPECT_EQ(after.last_error, "Kelvo was restarted. Resume to continue the agent.");
  EXPECT_EQ(after.updated_at, app_->sessions->get(s.id)->updated_at);

  // Idle means no process is attached, so input is refused with a hint rather than queued for
  // later.
  auto input = run(next->agent->send_input(s.id, "hello"));
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message(), "the agent is not running; resume it first");

  // Starting the agent again must also clear the restart message; otherwise a running session
  // would go on telling the user to resume it.
  ASSERT_TRUE(run(next->agent->start_agent(s.id, true)));
  EXPECT_EQ(next->sessions->get(s.id)->status, types::SessionStatus::running);
  EXPECT_EQ(next->sessions->get(s.id)->last_error, std::nullopt);
  // The agent started above belongs to the second core, so it is stopped through that core.
  stop(*next->sessions);
}

// One row for each kind of stored state, recovered in a single call, so that the rows also show
// that handling one leaves the others alone.
TEST_F(RecoveryTest, StatusesAndMessages) {
  const std::string terminal = stored("terminal", "waiting_for_input");
  const std::string chat = stored("chat", "running");
  // A chat session tells of a restart in its transcript, not in `last_error`, so a restart message
  // found there is cleared even though the status needs no change. The error below, `boom`, has
  // another cause and must survive.
  const std::string idle_chat =
      stored("chat", "idle", "UPDATE session SET last_error = 'Kelvo was restarted earlier' WHERE id = ?1");
  const std::string errored = stored("terminal", "error", "UPDATE session SET last_error = 'boom' WHERE id = ?1");
  const std::string archived =
      stored("chat", "archived", "UPDATE session SET archived_at = 1, last_error = 'Kelvo was restarted' WHERE id = ?1");
  // Setup cut short: before its worktree was made, or after.
  const std::string unmade = stored("terminal", "setting_up");
  const fs::path made = tmp_.path() / "made";
  // A `.git` file in the folder is enough for recovery to take the worktree as made. The session
  // before this one has only `/nowhere`, and that difference decides between `idle` and `error`.
  write_file(made / ".git", "gitdir: somewhere\n");
  const std::string setting_up =
      stored("terminal", "setting_up", "UPDATE session SET worktree_path = '" + made.string() + "' WHERE id = ?1");

  // Four rows change status but the count is 3: it fits `terminal`, `chat` and `setting_up`, which
  // go back to idle. `unmade` ends in `error`, where there is nothing to resume.
  EXPECT_EQ(app_->recovery->recover().value().reset, 3u);
  struct Expect {
    std::string id;
    types::SessionStatus status;
    std::optional<std::string> last_error;
  } expected[] = {
      {terminal, types::SessionStatus::idle, "Kelvo was restarted. Resume to continue the agent."},
      {chat, types::SessionStatus::idle, std::nullopt},
      {idle_chat, types::SessionStatus::idle, std::nullopt},
      {errored, types::SessionStatus::error, "boom"},
      {archived, types::SessionStatus::archived, std::nullopt},
      {unmade, types::SessionStatus::error,
       "Setup was interrupted before the worktree was made. Archive this session and start a new one."},
      {setting_up, types::SessionStatus::idle, "Kelvo was restarted. Resume to continue the agent."},
  };
  for (const auto& e : expected) {
    const SessionRow row = app_->sessions->load(e.id).value();
    EXPECT_EQ(row.session.status, e.status) << e.id;
    EXPECT_EQ(row.session.last_error, e.last_error) << e.id;
  }
}

// Worktrees the previous run's end caught while git added them, as a kill
// leaves them: git's "initializing" mark, part of the files, no index. A
// session left setting up on one ends in `error` as one whose worktree was
// never made, and the part goes, so that nothing commits from it or runs in
// it; so does what a kill left of such a removal. A worktree finished, or
// one another live session names, stays.
TEST_F(RecoveryTest, AWorktreeGitNeverFinishedAddingGoesWithItsSetup) {
  const fs::path root = project_.root_path;
  int n = 0;
  // A worktree of `root` on a branch of its own; its git folder.
  const auto worktree = [&](bool unfinished) {
    // Names follow the order of the calls: the first worktree is wt-0, the second wt-1. The branch
    // deletion near the end of the test relies on this, so new calls belong after the first two.
    const std::string name = "wt-" + std::to_string(n++);
    sh(root, "git worktree add -q -b " + name + " ../" + name);
    const fs::path tree = root.parent_path() / name;
    const fs::path admin = root / ".git/worktrees" / name;
    // Git has finished by now, so its half-done state is rebuilt by hand: the lock file with git's
    // own reason goes back in, one checked-out file and the index come out.
    if (unfinished) {
      write_file(admin / "locked", "initializing");
      fs::remove(tree / "README.md");
      fs::remove(admin / "index");
    }
    return std::pair{tree, admin};
  };
  const auto at = [](const fs::path& tree) {
    return "UPDATE session SET worktree_path = '" + tree.string() + "' WHERE id = ?1";
  };
  const std::string interrupted =
      "Setup was interrupted before the worktree was made. Archive this session and start a new one.";

  const auto [cut, cut_admin] = worktree(true);
  const std::string cut_id = stored("terminal", "setting_up", at(cut));
  // A removal a kill cut short: the session reads so, git's mark is gone.
  const auto [rest, rest_admin] = worktree(true);
  // With the lock file gone, the mark alone can't identify this worktree. What remains is the
  // missing index and a session already in `error` with the interrupted message, so recovery must
  // also look at sessions that are no longer setting up.
  fs::remove(rest_admin / "locked");
  const std::string rest_id = stored("chat", "error",
                                     "UPDATE session SET last_error = '" + interrupted + "', worktree_path = '" +
                                         rest.string() + "' WHERE id = ?1");
  const auto [whole, whole_admin] = worktree(false);
  const std::string whole_id = stored("terminal", "setting_up", at(whole));
  const auto [shared, shared_admin] = worktree(true);
  const std::string shared_id = stored("terminal", "setting_up", at(shared));
  // A second, idle session on the same folder. Its presence alone keeps the worktree, lock
  // included, and lets the session that was setting up end idle instead of in `error`.
  stored("terminal", "idle", at(shared));

  (void)app_->recovery->recover().value();
  for (const std::string& id : {cut_id, rest_id}) {
    const SessionRow row = app_->sessions->load(id).value();
    EXPECT_EQ(row.session.status, types::SessionStatus::error) << id;
    EXPECT_EQ(row.session.last_error, interrupted) << id;
  }
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(rest));
  // Nothing of them is left for git to keep: the branches can go.
  sh(root, "git worktree prune && git branch -D wt-0 wt-1");
  EXPECT_EQ(app_->sessions->load(whole_id)->session.status, types::SessionStatus::idle);
  EXPECT_TRUE(fs::exists(whole / "README.md"));
  EXPECT_TRUE(fs::exists(shared / ".git"));
  // The lock is checked as well as the folder: recovery must not lift the mark from a worktree it
  // leaves in place for a live session.
  EXPECT_TRUE(fs::exists(shared_admin / "locked"));
  EXPECT_EQ(app_->sessions->load(shared_id)->session.status, types::SessionStatus::idle);
}

// The same mark keeps an archived session's worktree from its clean-up for
// good: git refuses to remove a locked worktree. Recovery lifts it.
TEST_F(RecoveryTest, AnArchivedSessionsUnfinishedWorktreeCanBeRemovedAgain) {
  const fs::path root = project_.root_path;
  sh(root, "git worktree add -q -b gone ../gone");
  const fs::path tree = root.parent_path() / "gone";
  // Only the mark is added; files and index stay whole. This separates the lifting of the lock
  // from the removal of half-made worktrees.
  write_file(root / ".git/worktrees/gone/locked", "initializing");
  const std::string id = stored("terminal", "archived",
                                "UPDATE session SET archived_at = 1, worktree_path = '" + tree.string() +
                                    "' WHERE id = ?1");
  const auto recovered = app_->recovery->recover().value();
  // An assertion that ends the test, since the next line reads element 0.
  ASSERT_EQ(recovered.left_behind.size(), 1u);
  EXPECT_EQ(recovered.left_behind[0].session_id, id);
  // A single `--force` covers uncommitted changes but not a lock, for which git wants it twice. So
  // this succeeds only because recovery removed the lock file.
  sh(root, "git worktree remove --force ../gone");
  EXPECT_FALSE(fs::exists(tree));
}

// An archived session whose worktree is still there gets its clean-up again
// as its latest archive asked: the branch, and the consent to discard
// uncommitted changes, without which the worktree would stay for good.
TEST_F(RecoveryTest, WhatArchivedSessionsLeftIsCleanedUpAsTheirArchiveAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;  // the `archived` events, oldest first
    bool delete_branch;
    bool discard_changes;
  };
  // Whatever can't be read as a JSON `true` counts as false, the choice that deletes nothing. That
  // covers a missing event or key, the text "true", the number 1.5 and a payload that isn't JSON.
  // Flags aren't merged across events: in "the latest event counts" the newer event lacks
  // `discard_changes`, so the older `true` doesn't carry over. The last case shows that the
  // payload has to be parsed, not searched for text.
  const Case cases[] = {
      {"no event", {}, false, false},
      {"an older core's event", {R"({"delete_branch":true})"}, true, false},
      {"discarding", {R"({"delete_branch":false,"discard_changes":true})"}, false, true},
      {"both", {R"({"delete_branch":true,"discard_changes":true})"}, true, true},
      {"the latest event counts", {R"({"delete_branch":true,"discard_changes":true})", R"({"delete_branch":false})"},
       false, false},
      {"a flag that is no boolean", {R"({"delete_branch":"true","discard_changes":1.5})"}, false, false},
      {"no JSON", {"discard_changes:true"}, false, false},
      {"flags in a text", {R"({"note":"\"delete_branch\":true,\"discard_changes\":true"})"}, false, false},
  };
  // Maps a session id back to its case, so the check doesn't depend on the order in which recovery
  // lists the worktrees. The pointers stay valid because `cases` outlives the map.
  std::map<std::string, const Case*> by_id;
  int n = 0;
  for (const Case& c : cases) {
    const fs::path worktree = tmp_.path() / ("left-" + std::to_string(n++));
    write_file(worktree / ".git", "gitdir: somewhere\n");
    const std::string id = stored("terminal", "archived",
                                  "UPDATE session SET archived_at = 1, worktree_path = '" + worktree.string() +
                                      "' WHERE id = ?1");
    // Taken after stored() has released its own lock, and released at the end of each round,
    // before stored() runs again.
    auto conn = db_->lock();
    // Rises with each payload, so the last one in the list is the latest event. It also goes into
    // the event id: two payloads give ids ending in -10 and -11.
    std::int64_t ts = 10;
    for (const std::string& payload : c.payloads) {
      ASSERT_TRUE(conn->execute(
          "INSERT INTO session_event(id, session_id, ts, kind, payload_json) VALUES (?1, ?2, ?3, 'archived', ?4)",
          {db::Value(id + "-" + std::to_string(ts)), db::Value(id), db::Value(ts), db::Value(payload)}));
      ++ts;
    }
    by_id[id] = &c;
  }
  // One whose folder is gone needs nothing.
  stored("terminal", "archived", "UPDATE session SET archived_at = 1 WHERE id = ?1");

  const auto recovered = app_->recovery->recover().value();
  // Nine archived sessions are stored but only the eight with a folder may be listed. An equal
  // size, together with `at()` throwing on an unknown id below, rules out the ninth.
  ASSERT_EQ(recovered.left_behind.size(), by_id.size());
  for (const auto& left : recovered.left_behind) {
    const Case& c = *by_id.at(left.session_id);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.delete_branch, c.delete_branch);
    EXPECT_EQ(left.discard_changes, c.discard_changes);
  }
}

// Cards whose sessions' setup the restart cut short before the card's prompt
// was given go back to Ready, whether the worktree was made or not, and
// recovery names their projects, each once, for the dispatch passes nobody
// else would ask for. A card whose prompt may have reached its agent stays
// with it.
TEST_F(RecoveryTest, CardsWhoseSessionNeverGotThePromptGoBackToReady) {
  const types::Project other = add(make_repo("other"));
  const fs::path made = tmp_.path() / "made";
  write_file(made / ".git", "gitdir: somewhere\n");
  // Several cases point at this one folder. Recovery only has to find it made, so they needn't
  // have one each.
  const std::string in_made = "UPDATE session SET worktree_path = '" + made.string() + "' WHERE id = ?1";
  // Moves the session before its card is inserted. The card takes its project from the session
  // row, so it lands in the other project too.
  const std::string in_other = "UPDATE session SET project_id = '" + other.id + "' WHERE id = ?1";
  struct Case {
    const char* what;
    std::string mode, status, sql;
    bool prompt_shown;  // the transcript holds the card's prompt
    const char* card_after;
    types::SessionStatus session_after;
  };
  // A card goes back only when it is certain that the prompt was never given. A chat transcript
  // without a user message proves that; a terminal session has no transcript to prove it with, so
  // its card stays active although the session was equally cut short.
  const Case cases[] = {
      {"worktree never made", "chat", "setting_up", "", false, "ready", types::SessionStatus::error},
      {"worktree never made, other project", "chat", "setting_up", in_other, false, "ready",
       types::SessionStatus::error},
      {"worktree made, prompt never given", "chat", "setting_up", in_made, false, "ready",
       types::SessionStatus::idle},
      {"worktree made, prompt shown", "chat", "setting_up", in_made, true, "active", types::SessionStatus::idle},
      {"a terminal session, which keeps no transcript", "terminal", "setting_up", in_made, false, "active",
       types::SessionStatus::idle},
      {"set up and working", "chat", "running", "", true, "active", types::SessionStatus::idle},
  };
  static int n = 0;
  std::vector<std::pair<std::string, std::string>> stored_cards;  // (card, session)
  for (const Case& c : cases) {
    const std::string session = stored(c.mode, c.status, c.sql);
    // The text names card 1 and the title "Fix it", while the cards that get it have other numbers
    // and the title `c`. A user message in the transcript is what counts, not a match with the
    // card.
    if (c.prompt_shown) app_->chat->chat_emit(session, {1, 1, types::UserBody{"Card #1: Fix it"}}, true);
    const std::string card = "01RECOVERCARD0000000000000" + std::to_string(n++);
    auto conn = db_->lock();
    // Selecting from `session` copies the project and session ids, so card and session can't
    // disagree. `n` was already raised while the card's id was built, so the first card has the id
    // suffix 0 but the number 1.
    EXPECT_TRUE(conn->execute(
        "INSERT INTO card(id, owner_ref, project_id, number, title, status, position, session_id, created_by, "
        "created_at, updated_at) SELECT ?1, '', project_id, ?2, 'c', 'active', 1, id, 'you', 0, 0 "
        "FROM session WHERE id = ?3",
        {db::Value(card), db::Value(static_cast<std::int64_t>(n)), db::Value(session)}));
    stored_cards.emplace_back(card, session);
  }

  auto recovered = app_->recovery->recover().value();
  std::vector<std::string> expected{project_.id, other.id};
  // Recovery returns the project ids sorted, so the expected list is sorted as well. `project_`
  // has two cards that go back, yet it may appear only once.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recovered.with_ready_cards, expected);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& [card, session] = stored_cards[i];
    const types::Card after = app_->board->card(card).value();
    EXPECT_EQ(after.status, cases[i].card_after);
    // Returning a card changes its status but not its link, so the session that failed can still
    // be found from it.
    EXPECT_EQ(after.session_id, session) << "the card keeps its session until it is taken again";
    std::vector<std::string> notes;
    const auto said = app_->board->card_comments(card).value();
    for (const auto& comment : said) notes.push_back(comment.text);
    // The comment explains to readers of the board why the card moved. A card that stays put gets
    // none, as nothing about it changed.
    if (after.status == "ready") {
      EXPECT_EQ(notes, std::vector<std::string>{"Kelvo was restarted before this card's session was set up, so "
                                                "nobody was working on it; it's back in Ready."});
    } else {
      EXPECT_TRUE(notes.empty());
    }
    EXPECT_EQ(app_->sessions->load(session).value().session.status, cases[i].session_after);
  }
}

// A Ready card may have waited when the previous run ended (its pass cut
// short, nobody free then): every project on the list with one is named,
// once, for the pass nothing else would ask for.
TEST_F(RecoveryTest, ProjectsWithAReadyCardAreNamedForADispatchPass) {
  const types::Project two = add(make_repo("two"));
  const types::Project backlog = add(make_repo("backlog"));
  const types::Project deleted = add(make_repo("deleted"));
  const types::Project removed = add(make_repo("removed"));
  struct Stored {
    std::string project;
    const char* status;
    bool archived;
  };
  // Two projects qualify. `two` has two Ready cards and must still be named once. The others each
  // miss one condition: the card is in the backlog, the card is archived, or the whole project is
  // archived, which is done by the update after the loop.
  const Stored cards[] = {
      {project_.id, "ready", false}, {two.id, "ready", false},     {two.id, "ready", false},
      {backlog.id, "backlog", false}, {deleted.id, "ready", true}, {removed.id, "ready", false},
  };
  std::int64_t n = 0;
  for (const Stored& c : cards) {
    ++n;
    auto conn = db_->lock();
    EXPECT_TRUE(conn->execute(
        "INSERT INTO card(id, owner_ref, project_id, number, title, status, position, created_by, created_at, "
        "updated_at, archived_at) VALUES (?1, '', ?2, ?3, 'c', ?4, 1, 'you', 0, 0, ?5)",
        {db::Value("01READYCARD000000000000000" + std::to_string(n)), db::Value(c.project), db::Value(n),
         db::Value(c.status), c.archived ? db::Value(std::int64_t{1}) : db::Value(std::nullopt)}));
  }
  EXPECT_TRUE(db_->lock()->execute("UPDATE project SET archived_at = 1 WHERE id = ?1", {db::Value(removed.id)}));

  const auto recovered = app_->recovery->recover().value();
  std::vector<std::string> expected{project_.id, two.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recovered.with_ready_cards, expected);
}

// A chat session that has an agent conversation id but no items of its own gets its transcript
// filled from the agent's file on disk.
TEST_F(RecoveryTest, ImportsTheTerminalTranscriptOfAChatSession) {
  const fs::path config = tmp_.path() / "claude-config";
  // Points the lookup at the test's own folder. The variable belongs to the whole process, so it
  // is unset at the end to keep later tests from reading this folder.
  setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  // A tool input nested deeper than a generic parser's default limit.
  std::string deep = "1";
  // Wraps from the inside out: after two rounds the text is {"a":{"a":1}}. Forty levels exceed
  // Boost.JSON's default limit of 32, so a parser with default options would reject the
  // assistant's line and lose the tool call.
  for (int i = 0; i < 40; ++i) deep = R"({"a":)" + deep + "}";
  // The folder name has nothing to do with the session's worktree, so the file must be found by
  // its name, the conversation id. The first line ends in CRLF and must still parse. Skipped are
  // the meta message, the line that isn't JSON, the blank text block and the command output.
  write_file(config / "projects" / "-some-folder" / "conv-1.jsonl",
             R"({"type":"user","timestamp":"2024-05-01T10:00:00.000Z","message":{"content":"Fix it"}})" "\r\n"
             R"({"type":"user","isMeta":true,"message":{"content":"hidden"}})" "\n"
             "not json\n"
             R"({"type":"assistant","timestamp":"2024-05-01T10:00:01Z","message":{"content":[{"type":"text","text":"On it"},{"type":"text","text":"  "},{"type":"tool_use","id":"t1","name":"Bash","input":{"cmd":"ls","deep":)" + deep + R"(}}]}})" "\n"
             R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a.txt"}]}]}})" "\n"
             R"({"type":"user","message":{"content":"<command-output>x</command-output>"}})" "\n");
  const std::string id = stored("chat", "idle", "UPDATE session SET agent_session_id = 'conv-1' WHERE id = ?1");

  app_->recovery->recover().value();
  const auto got = app_->chat->chat_items(id).value();
  // Six lines become four items: the user's message, the text, the tool call and a closing notice.
  // The tool result makes no item of its own; it is joined to its call through the id `t1`.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].seq, 1);
  // 2024-05-01T10:00:00Z in milliseconds since the epoch: the item keeps the time of the
  // conversation, not that of the import.
  EXPECT_EQ(got[0].at, 1714557600000);
  EXPECT_EQ(std::get<types::UserBody>(got[0].body).text, "Fix it");
  EXPECT_EQ(std::get<types::TextBody>(got[1].body).text, "On it");
  const auto& tool = std::get<types::ToolBody>(got[2].body);
  EXPECT_EQ(tool.name, "Bash");
  // Compared as text, so a level dropped from the nested input or a changed key order would show.
  EXPECT_EQ(json::to_string(tool.input), R"({"cmd":"ls","deep":)" + deep + "}");
  EXPECT_EQ(tool.result, "a.txt");
  EXPECT_TRUE(tool.done);
  EXPECT_FALSE(tool.is_error);
  EXPECT_EQ(std::get<types::NoticeBody>(got[3].body).text,
            "Earlier conversation from the terminal. Send a message to continue it here.");

  // Only once: the session now has items of its own.
  app_->recovery->recover().value();
  EXPECT_EQ(app_->chat->chat_items(id)->size(), 4u);
  unsetenv("CLAUDE_CONFIG_DIR");
}

// Items that wait for something only the dead process could deliver must be closed, or the chat
// would show them as pending for good.
TEST_F(RecoveryTest, ClosesWhatWasOpen) {
  const std::string open = stored("chat", "running");
  const std::string closed = stored("chat", "running");
  // One item of each kind that can be open: text still streaming, a tool call without a result and
  // a permission request without a decision. The other session holds only finished text.
  app_->chat->chat_emit(open, {1, 1, types::TextBody{"partial", true}}, true);
  app_->chat->chat_emit(open, {2, 2, types::ToolBody{"t", "Bash", nullptr, std::nullopt, false, false}}, true);
  app_->chat->chat_emit(open, {3, 3, types::PermissionBody{"r", "Bash", nullptr, std::nullopt, std::nullopt}}, true);
  app_->chat->chat_emit(closed, {1, 1, types::TextBody{"done", false}}, true);

  app_->recovery->recover().value();
  const auto got = app_->chat->chat_items(open).value();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(std::get<types::TextBody>(got[0].body).streaming);
  const auto& tool = std::get<types::ToolBody>(got[1].body);
  // The call gets a result that marks it as failed, since nobody knows how far the command came.
  // Leaving `done` false would keep it looking as if it were running.
  EXPECT_EQ(tool.result, "Interrupted: Kelvo was restarted.");
  EXPECT_TRUE(tool.is_error);
  EXPECT_TRUE(tool.done);
  EXPECT_EQ(std::get<types::PermissionBody>(got[2].body).decision, "expired");
  // The notice takes the next number after the three stored items, so it reads as the last thing
  // that happened.
  EXPECT_EQ(got[3].seq, 4);
  EXPECT_EQ(std::get<types::NoticeBody>(got[3].body).text,
            "Kelvo was restarted while the agent was working. Send a message to continue where it left off.");
  EXPECT_EQ(app_->chat->chat_items(closed)->size(), 1u) << "nothing open, no notice";
}

// A turn the restart cut off, with nothing of it stored but the user's
// message (what streamed was never kept), is told as one that left items
// open is: the transcript says the agent was working. A turn that ended, or
// a session that was not in a turn, gets nothing.
TEST_F(RecoveryTest, ATurnCutOffWithNothingOpenIsToldAsWell) {
  // `N` stands for the sequence number, which differs per case. The time is left out because it
  // can't be known in advance; it is cut from the actual item before the comparison.
  const std::string notice =
      R"({"seq":N,"kind":"notice","text":"Kelvo was restarted while the agent was working. Send a message to )"
      R"(continue where it left off.","level":"info"})";
  const types::ChatBody user = types::UserBody{"go"};
  const types::ChatBody said = types::TextBody{"done", false};
  const types::ChatBody ended = types::TurnEndBody{false, 5, std::nullopt, std::nullopt};
  const types::ChatBody open_tool = types::ToolBody{"t", "Bash", nullptr, std::nullopt, false, false};
  struct Case {
    const char* what;
    std::string agent;
    std::string status;
    std::vector<types::ChatBody> items;
    bool told;
  };
  // A turn counts as cut off when the session was working and a user message follows the last turn
  // end. Thus {said, ended, user} is told when the status is `waiting_for_input`, but the same
  // items under `idle` are not. With no items there is no message to answer, so `running` alone
  // isn't enough.
  const std::vector<Case> cases{
      {"cut off while it streamed", "claude-code", "running", {user}, true},
      {"cut off while it asked", "claude-code", "waiting_for_input", {said, ended, user}, true},
      {"a turn of an agent run per message", "codex", "running", {user}, true},
      {"cut off with a call open: one notice", "claude-code", "running", {user, open_tool}, true},
      {"ended before the restart", "claude-code", "running", {user, said, ended}, false},
      {"not in a turn", "claude-code", "idle", {said, ended, user}, false},
      {"no message yet", "claude-code", "running", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = stored("chat", c.status, "UPDATE session SET agent = '" + c.agent + "' WHERE id = ?1");
    std::int64_t seq = 0;
    // Braced initializers are evaluated left to right, so `++seq` takes effect before the second
    // `seq` is read: the first item gets number 1 and time 1.
    for (const types::ChatBody& body : c.items) app_->chat->chat_emit(id, {++seq, seq, body}, true);

    app_->recovery->recover().value();
    const std::vector<std::string> got = items(id);
    const auto notices = std::count_if(got.begin(), got.end(), [](const std::string& i) {
      return i.find(R"("kind":"notice")") != std::string::npos;
    });
    // Counted rather than just looked for: an open tool call and an unfinished turn are both
    // reasons for a notice, and together they may still give only one.
    ASSERT_EQ(notices, c.told ? 1 : 0) << ::testing::PrintToString(got);
    if (c.told) {
      std::string expected = notice;
      // The notice comes right after the stored items: with {user, open_tool} the number is 3. The
      // replaced `N` is the first in the text, ahead of the message itself.
      expected.replace(expected.find('N'), 1, std::to_string(c.items.size() + 1));
      EXPECT_EQ(std::regex_replace(got.back(), std::regex(R"("at":\d+,)"), ""), expected);
    }
    EXPECT_EQ(app_->sessions->load(id)->session.status, types::SessionStatus::idle);
    // Told once: the next start finds the session idle.
    app_->recovery->recover().value();
    EXPECT_EQ(items(id).size(), got.size());
  }
}

}  // namespace
}  // namespace kelvo::sessions::testing
