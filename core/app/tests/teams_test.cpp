// The team service over team rows and member sessions written by the test:
// the team view, listing, renaming, the feed and task numbers, the task
// queue, and the user's messages reaching a member's chat; and teams made
// by the service itself: creation and member addition.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::sessions::testing {
namespace {

using Ids = std::vector<std::string>;

// Tests that need exact creation times or archived rows write them through team_row and member;
// the creation and addition tests go through the service. The other helpers flatten views, tasks,
// feed and sessions to strings, so one comparison covers a whole list and a failure prints all of
// it. Where a test takes the connection itself, it does so in an inner block or a helper, so the
// handle is gone before the next service call.
class TeamsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The project has to exist before a test body runs, because team_row, member and
    // create_request all read its id.
    project_ = add(make_repo());
  }

  teams::TeamService& svc() { return *app_->teams; }

  // A team row of `project_id` (the test's project when none).
  std::string team_row(const std::string& id, std::int64_t created_at, bool archived = false,
                       std::optional<std::string> project_id = std::nullopt) {
    auto conn = db_->lock();
    // Title and goal are derived from the id, so "01TEAMA" gives "Title 01TEAMA" and a view of the
    // wrong row shows at once. An archived team gets created_at + 1 as its archive time, an open
    // one gets no value. EXPECT is used since ASSERT cannot return from a function with a result.
    EXPECT_TRUE(conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at, archived_at) "
        "VALUES (?1, 'user:7', ?2, 'Title ' || ?1, 'Goal of ' || ?1, 'feature-squad', ?3, ?4)",
        {db::Value(id), db::Value(project_id.value_or(project_.id)), db::Value(created_at),
         archived ? db::Value(created_at + 1) : db::Value()}));
    return id;
  }

  // Returns the session id, which the view later reports as session_id. The created_at value
  // decides the member's place in the view, and a missing label keeps the session out of it.
  std::string member(const std::string& team_id, std::optional<std::string> label, std::int64_t created_at,
                     const std::string& status = "idle") {
    return stored_team_member(project_.id, team_id, std::move(label), created_at, status);
  }

  // "label role name color" of each member.
  static std::vector<std::string> members_of(const types::Team& team) {
    std::vector<std::string> out;
    for (const auto& m : team.members) {
      // Names may contain spaces, so "developer-2 developer Developer 2 2" reads as label
      // developer-2, role developer, name "Developer 2", color 2.
      out.push_back(m.label + " " + m.role + " " + m.name + " " + std::to_string(m.color));
    }
    return out;
  }

  // "seq assignee<-assigned_by title status" of each task.
  std::vector<std::string> tasks_of(const std::string& team_id) {
    auto team = svc().team(team_id);
    EXPECT_TRUE(team) << team.error().message();
    std::vector<std::string> out;
    // After a failed load the empty list is returned instead of touching the missing value, so the
    // caller's comparison fails as well and the test goes on.
    if (!team) return out;
    for (const auto& t : team->tasks) {
      out.push_back(std::to_string(t.seq) + " " + t.assignee + "<-" + t.assigned_by + " " + t.title + " " + t.status);
    }
    return out;
  }

  // "seq from->to kind text" of each message of the feed.
  std::vector<std::string> feed(const std::string& team_id) {
    auto messages = svc().team_messages(team_id);
    EXPECT_TRUE(messages) << messages.error().message();
    std::vector<std::string> out;
    if (!messages) return out;
    for (const auto& m : *messages) {
      // A message without a recipient shows as "<all>". The text comes last and unquoted, so its
      // own leading and trailing spaces stay visible in the expected strings.
      out.push_back(std::to_string(m.seq) + " " + m.from + "->" + m.to.value_or("<all>") + " " + m.kind + " " +
                    m.text);
    }
    return out;
  }


  // Unset roles are passed on as unset, which is not the same as an empty list: the refusal test
  // expects the empty list to be turned down for its size.
  types::CreateTeam create_request(std::string goal, std::optional<std::vector<std::string>> roles = std::nullopt,
                                   std::string template_id = "feature-squad") {
    return types::CreateTeam{project_.id, std::move(template_id), std::move(goal), std::move(roles)};
  }

  std::int64_t count(const std::string& table) {
    auto conn = db_->lock();
    // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
    // literals. A failed query or a missing row gives -1, which cannot pass for an expected count
    // of 0.
    auto n = conn->query_row("SELECT COUNT(*) FROM " + table, {}, [](const db::Row& r) { return r.int64(0); });
    return n && *n ? **n : -1;
  }

  // "label title agent mode" of each member's session, in member order.
  std::vector<std::string> sessions_of(const types::Team& team) {
    std::vector<std::string> out;
    for (const auto& m : team.members) {
      auto row = app_->sessions->load(m.session_id);
      EXPECT_TRUE(row) << row.error().message();
      // A session that fails to load is left out, so the list is shorter and the caller's
      // comparison fails too.
      if (!row) continue;
      out.push_back(m.label + " " + row->session.title + " " + row->session.agent + " " +
                    (row->session.mode == types::SessionMode::chat ? "chat" : "terminal"));
    }
    return out;
  }

  types::Project project_;
};

TEST_F(TeamsTest, TheViewHoldsTheLiveLabelledMembersInCreationOrderAndTheTasks) {
  const std::string team = team_row("01TEAMA", 100);
  const std::string other = team_row("01TEAMB", 200);
  // developer-2 is stored before the lead but carries the later time (20 against 10), so a view in
  // insertion order would fail.
  const std::string dev2 = member(team, "developer-2", 20);
  const std::string lead = member(team, "lead", 10);
  // The role is not a known one. The view still takes it from the label: "mystery-3" gives role
  // "mystery", name "mystery 3" and color 8, while known roles get a capitalised name and a color
  // of their own.
  const std::string mystery = member(team, "mystery-3", 30);
  const std::string bare = member(team, "mystery", 40);
  member(team, std::nullopt, 5);                   // no label: no member
  member(team, "developer-1", 15, "archived");     // archived: gone
  // With time 1 this lead would sort first if the view did not filter by team.
  member(other, "lead", 1);
  // The text starts with a blank line and a heading mark. The title has to skip both and stop at
  // the line's end, while the stored body keeps them.
  svc().add_task(team, "developer-2", "lead", "\n## Fix the login form\nThe button does nothing.");

  auto view = svc().team(team);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->id, team);
  EXPECT_EQ(view->project_id, project_.id);
  EXPECT_EQ(view->title, "Title 01TEAMA");
  EXPECT_EQ(view->goal, "Goal of 01TEAMA");
  EXPECT_EQ(view->template_, "feature-squad");
  EXPECT_EQ(view->created_at, 100);
  EXPECT_EQ(members_of(*view), (std::vector<std::string>{"lead lead Lead 1", "developer-2 developer Developer 2 2",
                                                         "mystery-3 mystery mystery 3 8", "mystery mystery mystery 8"}));
  std::vector<std::string> sessions;
  for (const auto& m : view->members) sessions.push_back(m.session_id);
  // Comparing ids as well ties each label to the session it was stored with, which the strings
  // above cannot show.
  EXPECT_EQ(sessions, (std::vector<std::string>{lead, dev2, mystery, bare}));
  ASSERT_EQ(view->tasks.size(), 1u);
  EXPECT_EQ(view->tasks[0].title, "Fix the login form");
  EXPECT_EQ(view->tasks[0].created_at, view->tasks[0].updated_at);

  {
    // The body keeps the whole text as given.
    auto conn = db_->lock();
    auto body = conn->query_row("SELECT body FROM team_task WHERE team_id = ?1", {db::Value(team)},
                                [](const db::Row& r) { return r.text(0); });
    // Two checks are needed: the query itself can fail, and it can succeed without finding a row.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, "\n## Fix the login form\nThe button does nothing.");
  }
  auto second = svc().team(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(members_of(*second), std::vector<std::string>{"lead lead Lead 1"});
  EXPECT_TRUE(second->tasks.empty());
}

TEST_F(TeamsTest, ListingGettingAndTheOwnerSeeOpenTeamsOnly) {
  // Having no teams is a successful empty list, not an error.
  auto empty = svc().teams();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The second team belongs to another project, so the listing must span projects. Of the times
  // 300, 200 and 100 the middle one is archived, which leaves 300 before 100.
  const types::Project second = add(make_repo("second"));
  team_row("01OLDER", 100);
  team_row("01NEWER", 300, false, second.id);
  const std::string archived = team_row("01ARCHIVED", 200, true);
  auto list = svc().teams();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"01NEWER", "01OLDER"}));

  // An archived team and an unknown id have to be indistinguishable here: same error kind, same
  // message.
  for (const std::string& id : {archived, std::string("01NOSUCHTEAM")}) {
    SCOPED_TRACE(id);
    auto got = svc().team(id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_not_found());
    EXPECT_EQ(got.error().message(), "team not found");
  }
  // The owner lookup is wider than the view: the archived team that was just reported as not found
  // still gives its owner.
  EXPECT_EQ(svc().team_owner(archived), "user:7");
  EXPECT_EQ(svc().team_owner("01NOSUCHTEAM"), "");
}

TEST_F(TeamsTest, RenamingTrimsRefusesABlankTitleAndPublishesOnce) {
  const std::string team = team_row("01TEAM", 100);
  const std::string archived = team_row("01GONE", 100, true);
  member(team, "lead", 1);
  // Subscribing before the first attempt means an event from a refused rename would be caught by
  // the count at the end.
  auto sub = bus_->subscribe_since(std::nullopt);

  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just
  // ASCII blanks.
  auto blank = svc().rename_team(team, " \t\u3000 ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is_invalid());
  EXPECT_EQ(blank.error().message(), "a team needs a name");
  auto gone = svc().rename_team(archived, "Q3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "team not found");

  auto renamed = svc().rename_team(team, " Q3 ");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->title, "Q3");
  EXPECT_EQ(members_of(*renamed), std::vector<std::string>{"lead lead Lead 1"});
  // Reading the team again shows that the new title was stored, not merely put into the returned
  // view.
  EXPECT_EQ(svc().team(team)->title, "Q3");

  std::vector<std::string> updates;
  // Alternative 0 of the result holds an event; whatever else comes back ends the drain. Events of
  // other types are skipped.
  for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
    if (const auto* e = std::get_if<types::TeamUpdatedEvent>(&std::get<0>(r)->event)) {
      updates.push_back(e->team.id + " " + e->team.title + " " + std::to_string(e->team.members.size()));
    }
  }
  // Exactly one event: the two refusals published nothing, and the successful rename sent the new
  // title along with the member list.
  EXPECT_EQ(updates, std::vector<std::string>{"01TEAM Q3 1"});
}

TEST_F(TeamsTest, TasksQueueBehindTheActiveOneOfTheirMember) {
  const std::string team = team_row("01TEAM", 100);
  struct Step {
    std::string action;  // "add <assignee> <text>" or "done <assignee>"
    // The full task list after the action, not just the changed row, so a side effect on another
    // member's task fails the step.
    std::vector<std::string> tasks;
  };
  // Numbers run across the team while queues run per member: the tester's task takes 3 between the
  // developer's 2 and 4, and is active at once because the tester had nothing open. Completing the
  // developer's task 1 then promotes 2 and leaves 4 waiting, so the lowest open number goes next.
  const std::vector<Step> steps = {
      {"done developer-1", {}},
      {"add developer-1 First", {"1 developer-1<-lead First active"}},
      {"add developer-1 Second", {"1 developer-1<-lead First active", "2 developer-1<-lead Second queued"}},
      {"add tester Check", {"1 developer-1<-lead First active", "2 developer-1<-lead Second queued",
                            "3 tester<-lead Check active"}},
      {"add developer-1 Third",
       {"1 developer-1<-lead First active", "2 developer-1<-lead Second queued", "3 tester<-lead Check active",
        "4 developer-1<-lead Third queued"}},
      {"done developer-1",
       {"1 developer-1<-lead First done", "2 developer-1<-lead Second active", "3 tester<-lead Check active",
        "4 developer-1<-lead Third queued"}},
      {"done developer-1",
       {"1 developer-1<-lead First done", "2 developer-1<-lead Second done", "3 tester<-lead Check active",
        "4 developer-1<-lead Third active"}},
      {"done developer-1",
       {"1 developer-1<-lead First done", "2 developer-1<-lead Second done", "3 tester<-lead Check active",
        "4 developer-1<-lead Third done"}},
      // Nothing open: nothing changes.
      {"done developer-1",
       {"1 developer-1<-lead First done", "2 developer-1<-lead Second done", "3 tester<-lead Check active",
        "4 developer-1<-lead Third done"}},
      // A member's new task after its queue emptied is active again.
      {"add developer-1 Fourth",
       {"1 developer-1<-lead First done", "2 developer-1<-lead Second done", "3 tester<-lead Check active",
        "4 developer-1<-lead Third done", "5 developer-1<-lead Fourth active"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    // Extraction stops at white space, so a task text in the table must be a single word. For
    // "done" steps text stays empty and is not used.
    std::istringstream words(step.action);
    std::string verb, assignee, text;
    words >> verb >> assignee >> text;
    if (verb == "add") {
      svc().add_task(team, assignee, "lead", text);
    } else {
      svc().complete_task(team, assignee);
    }
    EXPECT_EQ(tasks_of(team), step.tasks);
  }
  // A queue without an active task (written by hand) moves on too.
  {
    auto conn = db_->lock();
    // The steps above used numbers 1 to 5, so 6 is the next free one.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO team_task(team_id, seq, assignee, assigned_by, title, body, status, created_at, updated_at) "
        "VALUES (?1, 6, 'tester', 'lead', 'Stray', 'Stray', 'queued', 0, 0)",
        {db::Value(team)}));
  }
  // Check (number 3) is still the tester's active task here, so this call marks it done and makes
  // Stray active.
  svc().complete_task(team, "tester");
  const auto tasks = tasks_of(team);
  // This must stop the test on a wrong size, because the next lines index up to element 5.
  ASSERT_EQ(tasks.size(), 6u);
  EXPECT_EQ(tasks[2], "3 tester<-lead Check done");
  EXPECT_EQ(tasks[5], "6 tester<-lead Stray active");
  // An unknown team stores nothing and fails no caller.
  svc().add_task("01NOSUCHTEAM", "tester", "lead", "Lost");
  svc().complete_task("01NOSUCHTEAM", "tester");
}

TEST_F(TeamsTest, ConcurrentPostersGetGaplessNumbersPerTeam) {
  const std::string a = team_row("01TEAMA", 100);
  const std::string b = team_row("01TEAMB", 100);
  auto sub = bus_->subscribe_since(std::nullopt);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable moves on while threads
    // start. The rest is captured by reference and outlives the threads because they are joined
    // below.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string from = "member-" + std::to_string(t);
        svc().post_team_message(a, from, std::nullopt, std::to_string(i), "note");
        svc().add_task(a, from, "lead", "task " + std::to_string(i));
        // One thread alone posts to the second team, amid the traffic on the first. If the teams
        // shared a counter, its 25 messages would not be numbered 1 to 25.
        if (t == 0) svc().post_team_message(b, from, "lead", "to b", "task");
      }
    });
  }
  for (auto& p : posters) p.join();

  auto numbers = [&](const std::string& sql, const std::string& team) {
    auto conn = db_->lock();
    return conn->query(sql, {db::Value(team)}, [](const db::Row& r) { return r.int64(0); }).value();
  };
  // Holds 1 to 100, from 4 threads with 25 posts each. Comparing the ordered numbers with it
  // catches gaps, duplicates and lost posts alike.
  std::vector<std::int64_t> all(kThreads * kEach);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(numbers("SELECT seq FROM team_message WHERE team_id = ?1 ORDER BY seq", a), all);
  EXPECT_EQ(numbers("SELECT seq FROM team_task WHERE team_id = ?1 ORDER BY seq", a), all);
  EXPECT_EQ(numbers("SELECT seq FROM team_message WHERE team_id = ?1 ORDER BY seq", b),
            std::vector<std::int64_t>(all.begin(), all.begin() + kEach));
  // One active task per member, the rest queued.
  EXPECT_EQ(numbers("SELECT COUNT(*) FROM team_task WHERE team_id = ?1 AND status = 'active'", a),
            std::vector<std::int64_t>{kThreads});

  // Every post was announced with its number; an unknown team's with 0.
  EXPECT_EQ(svc().post_team_message("01NOSUCHTEAM", "you", std::nullopt, "lost", "note"), 0);
  std::vector<std::int64_t> announced;
  // Starts at -1 so that an event that never came cannot be mistaken for one announced with number
  // 0.
  std::int64_t lost = -1;
  for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
    if (const auto* e = std::get_if<types::TeamMessageEvent>(&std::get<0>(r)->event)) {
      if (e->team_id == a) announced.push_back(e->message.seq);
      if (e->team_id == "01NOSUCHTEAM") lost = e->message.seq;
    }
  }
  // Events of different threads may arrive in any order; the test asks for the set of numbers, not
  // their sequence.
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, all);
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(feed("01NOSUCHTEAM").empty());
}

TEST_F(TeamsTest, TheFeedKeepsEachMessageAsPostedAndOutlivesTheTeam) {
  const std::string team = team_row("01TEAM", 100);
  svc().post_team_message(team, "you", "lead", "Add CSV export", "goal");
  svc().post_team_message(team, "lead", "developer-1", "Write the exporter", "task");
  svc().post_team_message(team, "developer-1", std::nullopt, "  spaced  ", "note");
  {
    auto conn = db_->lock();
    // The team is archived directly in the table. From here on the view would refuse it, but the
    // feed must still be readable.
    ASSERT_TRUE(conn->execute("UPDATE team SET archived_at = 1 WHERE id = ?1", {db::Value(team)}));
  }
  // The last entry has three spaces after "note": one from the helper's format and two from the
  // posted text, which is stored untrimmed.
  EXPECT_EQ(feed(team), (std::vector<std::string>{"1 you->lead goal Add CSV export",
                                                  "2 lead->developer-1 task Write the exporter",
                                                  "3 developer-1-><all> note   spaced  "}));
}

TEST_F(TeamsTest, TheUsersMessageReachesTheMemberAndTheFeed) {
  const std::string team = team_row("01TEAM", 100);
  const std::string lead = member(team, "lead", 1);
  member(team, "developer-1", 2);
  // Taken as a baseline, so the refusals can be shown to count nothing and the one delivery to
  // count exactly one.
  const std::int64_t chats = used_today("team_chat");

  struct Refusal {
    std::string text;
    std::optional<std::string> to;
    std::string message;
    bool not_found;
  };
  const std::vector<Refusal> refusals = {
      {"hi", "developer-9", "team member not found", true},
      {" \n ", std::nullopt, "the message is empty", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    auto sent = run(svc().deliver_team_message(team, r.text, r.to));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), r.message);
    EXPECT_EQ(sent.error().is_not_found(), r.not_found);
  }
  // An unknown team is reported as such even though no member was named.
  auto gone = run(svc().deliver_team_message("01NOSUCHTEAM", "hi", std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "team not found");
  EXPECT_TRUE(feed(team).empty());
  EXPECT_EQ(used_today("team_chat"), chats);

  // Without a recipient the message goes to the lead. The spaces around the text tell the two
  // copies apart: the agent receives "hi", the feed keeps " hi ".
  auto sent = run(svc().deliver_team_message(team, " hi ", std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  // The agent's input is logged some time after the call returns, so the test polls for it before
  // reading either log.
  wait_until([&] { return !fake_agent_log("claude", "input").empty(); }, "the lead's input line");
  const auto starts = fake_agent_log("claude", "start");
  ASSERT_EQ(starts.size(), 1u);
  // The working directory carries the lead's session id, which proves that the lead's session was
  // started and not that of developer-1.
  EXPECT_EQ(starts[0].at("cwd").as_string(), (tmp_.path() / ("wt-" + lead)).string());
  // The logged text is itself a JSON document, so it is parsed a second time to reach the message
  // content.
  const auto line = boost::json::parse(fake_agent_log("claude", "input")[0].at("text").as_string());
  EXPECT_EQ(line.at("message").at("content").at(0).at("text").as_string(), "hi");
  EXPECT_EQ(feed(team), std::vector<std::string>{"1 you->lead note  hi "});
  EXPECT_EQ(used_today("team_chat"), chats + 1);
}

TEST_F(TeamsTest, CreationRefusalsComeInOrderAndStoreNothing) {
  // One more than the largest allowed team.
  const std::vector<std::string> nine(9, "developer");
  struct Case {
    types::CreateTeam request;
    std::string message;
    bool not_found = false;
  };
  // Some requests are wrong in two ways, to fix the order of the checks: nine roles with an
  // unknown template report the template, and of two unknown roles the first in the list is named.
  const std::vector<Case> cases = {
      {create_request("Goal", std::nullopt, "nope"), "unknown team template nope"},
      {create_request("Goal", nine, "nope"), "unknown team template nope"},
      {create_request("Goal", std::vector<std::string>{}), "a team has 1 to 8 members"},
      {create_request("Goal", nine), "a team has 1 to 8 members"},
      {create_request("Goal", std::vector<std::string>{"lead", "juggler", "bard"}), "unknown role juggler"},
      {types::CreateTeam{"01NOSUCHPROJECT", "feature-squad", "Goal", std::nullopt}, "project not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto created = run(svc().create_team(c.request, ""));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_EQ(created.error().is_not_found(), c.not_found);
  }
  // A refused request must leave neither a team row nor a session behind, and must not count as a
  // created team.
  EXPECT_EQ(count("team"), 0);
  EXPECT_EQ(count("session"), 0);
  EXPECT_EQ(used_today("team_created"), 0);
}

TEST_F(TeamsTest, CreationStartsEveryMemberInListOrderAndOnlyThePositionZeroMemberWorks) {
  // The first id leads whatever its role: here a developer, with the lead
  // second and silent.
  auto sub = bus_->subscribe_since(std::nullopt);
  // The goal is padded with spaces to show that it is trimmed before it becomes the title, the
  // stored goal and part of each session title.
  auto created = run(svc().create_team(create_request("  Fix the login form  ", Ids{"developer", "lead", "reviewer"}),
                                       "user:7"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->title, "Fix the login form");
  EXPECT_EQ(created->goal, "Fix the login form");
  EXPECT_TRUE(created->tasks.empty());
  // Reviews come from the program nobody else uses.
  EXPECT_EQ(sessions_of(*created), (std::vector<std::string>{"developer Developer · Fix the login form claude-code chat",
                                                             "lead Lead · Fix the login form claude-code chat",
                                                             "reviewer Reviewer · Fix the login form codex chat"}));
  EXPECT_EQ(svc().team_owner(created->id), "user:7");
  // The goal is addressed to the member at position zero, the developer, although the team also
  // has a member labelled lead.
  EXPECT_EQ(feed(created->id), std::vector<std::string>{"1 you->developer goal Fix the login form"});
  EXPECT_EQ(used_today("team_created"), 1);

  wait_until([&] { return !fake_agent_log("claude", "input").empty(); }, "the first member's opening prompt");
  const auto line = boost::json::parse(fake_agent_log("claude", "input")[0].at("text").as_string());
  const std::string prompt(line.at("message").at("content").at(0).at("text").as_string());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // prompt opens with the goal and then lists the teammates, beginning with the second member.
  EXPECT_EQ(prompt.rfind("Team goal: Fix the login form\n\nYou lead this team:\n- `lead`: Lead — ", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("\n- `reviewer`: Reviewer — "), std::string::npos) << prompt;

  std::vector<std::string> updates;
  for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
    if (const auto* e = std::get_if<types::TeamUpdatedEvent>(&std::get<0>(r)->event)) {
      updates.push_back(e->team.id + " " + std::to_string(e->team.members.size()));
    }
  }
  // Creation publishes a single update, and it already holds all three members; an event per
  // started member would give more entries.
  EXPECT_EQ(updates, std::vector<std::string>{created->id + " 3"});
}

TEST_F(TeamsTest, AddedMembersGetFreeLabelsUpToEightEvenWhenAdditionsOverlap) {
  // With an empty goal the title falls back to "repo team", and no goal message is posted.
  auto created = run(svc().create_team(create_request("", Ids{"lead", "developer"}), ""));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->title, "repo team");
  EXPECT_TRUE(feed(created->id).empty());
  const std::string team = created->id;

  // The reason is padded on purpose: the join message checked below has it trimmed.
  auto tester = run(svc().add_member(team, "tester", "lead", "  needs checking  "));
  ASSERT_TRUE(tester) << tester.error().message();
  EXPECT_EQ(tester->label + " " + tester->name, "tester Tester");
  auto reviewer = run(svc().add_member(team, "reviewer", "you", std::nullopt));
  ASSERT_TRUE(reviewer) << reviewer.error().message();
  EXPECT_EQ(app_->sessions->load(reviewer->session_id)->session.agent, "codex");

  // Four overlapping additions of one role: four distinct labels, and the
  // team reaches exactly eight.
  std::vector<std::thread> adders;
  // Each slot starts as an error, so one that no thread filled fails the check below. The vector
  // has its full size before the threads start, and each thread writes to its own element.
  std::vector<Result<types::TeamMember>> added(4, Error::internal("not run"));
  for (std::size_t i = 0; i < added.size(); ++i) {
    adders.emplace_back([&, i] { added[i] = run(svc().add_member(team, "developer", "you", std::nullopt)); });
  }
  for (auto& t : adders) t.join();
  std::vector<std::string> labels;
  for (const auto& a : added) {
    ASSERT_TRUE(a) << a.error().message();
    labels.push_back(a->label);
  }
  std::sort(labels.begin(), labels.end());
  // The first developer holds the plain label, so numbering goes on at 2. Which call gets which
  // label is open, hence the sort. With the four members already there the team now has eight.
  EXPECT_EQ(labels, (std::vector<std::string>{"developer-2", "developer-3", "developer-4", "developer-5"}));

  // Full: even an unknown role hears about the size first.
  for (const std::string role : {"developer", "juggler"}) {
    // "juggler" would be refused as a role in a team with room, so getting the size message shows
    // that the size is checked first.
    auto ninth = run(svc().add_member(team, role, "you", std::nullopt));
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().message(), "a team has at most 8 members");
  }
  EXPECT_EQ(svc().team(team)->members.size(), 8u);
  const auto messages = feed(team);
  // One join message for each of the six successful additions; the empty goal and the two refused
  // additions left nothing in the feed.
  ASSERT_EQ(messages.size(), 6u);
  // A given reason follows after a colon; without one, as in the next message, the sentence ends
  // in a full stop.
  EXPECT_EQ(messages[0], "1 lead->tester join Added Tester to the team: needs checking");
  EXPECT_EQ(messages[1], "2 you->reviewer join Added Reviewer to the team.");

  auto unknown = run(svc().add_member("01NOSUCHTEAM", "developer", "you", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "team not found");
}

}  // namespace
}  // namespace kelvo::sessions::testing
