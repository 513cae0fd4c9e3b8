// The team tools through the tool dispatcher, called with a member's hook
// token as its agent calls them: the roster, tasks and reports delivered
// into the fake Claude Code's chat, and the lead growing the team.
#include <boost/json.hpp>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

namespace json = boost::json;

// Stores one team with a lead, a developer and a tester, each a session with its own status and
// branch, and calls tools as any of them. Results are checked in three places: the answer, the
// team's feed and tasks, and the log of texts the fake agent received. The three helpers that read
// these flatten them to short strings, so a test can compare whole lists at once.
class ToolsTeamTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    project_ = add(make_repo()).id;
    {
      auto conn = db_->lock();
      ASSERT_TRUE(conn->execute(
          "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
          "VALUES (?1, '', ?2, 'Login', 'Fix login', 'feature-squad', 1)",
          {db::Value(team_), db::Value(project_)}));
    }
    // Created out of order: the roster follows creation, not insertion.
    tester_ = member("tester", 30, "waiting_for_input", "kelvo/tests");
    lead_ = member("lead", 10, "idle", "kelvo/lead");
    dev_ = member("developer-1", 20, "running", "kelvo/dev");
  }

  std::string member(const std::string& label, std::int64_t created_at, const std::string& status,
                     const std::string& branch) {
    const std::string id = stored_team_member(project_, team_, label, created_at, status);
    auto conn = db_->lock();
    // The branch is written afterwards because the helper that stores a member takes none; the
    // roster and the report header both show it.
    EXPECT_TRUE(conn->execute("UPDATE session SET branch = ?1 WHERE id = ?2", {db::Value(branch), db::Value(id)}));
    return id;
  }

  Result<std::string> call(const std::string& session, const std::string& name, const std::string& args = "{}") {
    return run(app_->tools->call_tool("tok-" + session, name, json::parse(args)));
  }

  std::string answer(const std::string& session, const std::string& name, const std::string& args = "{}") {
    auto r = call(session, name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : std::string();
  }

  // "from->to kind text" of each feed message.
  std::vector<std::string> feed() {
    const auto messages = app_->teams->team_messages(team_).value();
    std::vector<std::string> out;
    for (const auto& m : messages)
      out.push_back(m.from + "->" + m.to.value_or("<all>") + " " + m.kind + " " + m.text);
    return out;
  }

  // "assignee<-by status" of each task.
  std::vector<std::string> tasks() {
    const auto team = app_->teams->team(team_).value();
    std::vector<std::string> out;
    for (const auto& t : team.tasks) out.push_back(t.assignee + "<-" + t.assigned_by + " " + t.status);
    return out;
  }

  // The user texts the fake's chat processes received, with the folder of
  // the session that received each.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& record : fake_agent_log("claude", "input")) {
      // Each logged text is itself a line of JSON, and the user's words are in the first content
      // part of its message. A line of another shape makes at() throw, which fails the test.
      auto line = json::parse(record.at("text").as_string());
      out.emplace_back(line.at("message").at("content").at(0).at("text").as_string());
    }
    return out;
  }

  void set_auto_extend(bool on) {
    // The settings are saved as a whole, so the current ones are loaded first and just this switch
    // is changed.
    auto settings = app_->settings->settings();
    settings.team_auto_extend = on;
    ASSERT_TRUE(app_->settings->save_settings(settings));
  }

  const std::string team_ = "01TEAMTOOLS";
  std::string project_, lead_, dev_, tester_;
};

TEST_F(ToolsTeamTest, TheRosterListsEveryMemberInCreationOrder) {
  // The marks in braces are places to fill: the caller's own line gets " (you)" and the others get
  // nothing. For the lead, {lead} becomes " (you)" while {dev} and {tester} vanish.
  const std::string lines =
      "- `lead` Lead \u2014 Idle, branch `kelvo/lead`{lead}\n"
      "- `developer-1` Developer 1 \u2014 Running, branch `kelvo/dev`{dev}\n"
      "- `tester` Tester \u2014 WaitingForInput, branch `kelvo/tests`{tester}\n";
  for (const auto& [session, who] : {std::pair{lead_, "{lead}"}, std::pair{tester_, "{tester}"}}) {
    std::string expected = lines;
    for (const char* mark : {"{lead}", "{dev}", "{tester}"}) {
      // One side is made a string_view so that the characters are compared, not two pointers.
      const bool me = mark == std::string_view(who);
      expected.replace(expected.find(mark), std::string_view(mark).size(), me ? " (you)" : "");
    }
    EXPECT_EQ(answer(session, "team_roster"), expected);
  }
}

TEST_F(ToolsTeamTest, RefusalsComeBeforeAnythingIsSentOrStored) {
  // A session outside the team is refused before the tool's name is looked at, so team_x gives the
  // same error as team_roster.
  const std::string outsider = stored_chat_session(project_, "idle");
  set_auto_extend(false);
  struct Case {
    std::string session;
    const char* name;
    const char* args;
    const char* error;
  };
  // The cases also fix how arguments are picked. A label must match exactly, so "tester " is
  // unknown, while "member" is accepted in place of "to". The first text field that is present
  // wins even when blank: an empty task is not replaced by the message next to it, nor a blank
  // summary by the report.
  const std::vector<Case> cases = {
      {outsider, "team_roster", "{}", "this session is not part of a team"},
      {outsider, "team_x", "{}", "this session is not part of a team"},
      {dev_, "team_x", "{}", "unknown tool team_x"},
      {dev_, "team_assign", R"({"to":"tester ","task":"Test it"})",
       "no member `tester `; members: lead, developer-1, tester"},
      {dev_, "team_assign", R"({"member":"developer-1","task":"Test it"})", "you can't assign a task to yourself"},
      {dev_, "team_assign", R"({"to":"tester","task":"","message":"Test it"})", "the task is empty"},
      {dev_, "team_report", R"({"summary":" \n","report":"Done"})", "the report is empty"},
      {dev_, "team_add", R"({"role":"tester"})", "only the lead can add members"},
      {lead_, "team_add", R"({"role":"tester"})",
       "the user turned off automatic team changes; ask them to add the member from the team page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(c.session, c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_not_found());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // With the switch on again, the lead's call gets as far as the check of the role.
  set_auto_extend(true);
  auto unknown = call(lead_, "team_add", R"({"role":"juggler"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown role juggler");
  EXPECT_TRUE(feed().empty());
  EXPECT_TRUE(tasks().empty());
  // No agent was even started, so a refused task never reaches a member's chat.
  EXPECT_TRUE(fake_agent_log("claude", "start").empty());
}

TEST_F(ToolsTeamTest, TasksAndReportsReachTheMemberAndTheFeed) {
  // A member hands another a task; the tester's chat receives it.
  EXPECT_EQ(answer(dev_, "team_assign", R"({"to":"tester","message":"  Test the form \n"})"),
            "Sent to Tester. They'll report back with team_report.");
  // The fake logs its input in a process of its own, so the text may show up a moment after the
  // tool has answered.
  wait_until([&] { return received().size() == 1; }, "the task's delivery");
  // The receiver sees who sent the task, by name and by the label to answer to, then a blank line
  // and the trimmed text.
  EXPECT_EQ(received()[0], "Task from Developer 1 (`developer-1`):\n\nTest the form");
  EXPECT_EQ(tasks(), std::vector<std::string>{"tester<-developer-1 active"});

  // A report without a known `to` goes to the lead and closes the task.
  EXPECT_EQ(answer(tester_, "team_report", R"({"report":" All green ","to":"nobody"})"), "Reported to Lead.");
  wait_until([&] { return received().size() == 2; }, "the report's delivery");
  EXPECT_EQ(received()[1], "Report from Tester (`tester`, branch `kelvo/tests`):\n\nAll green");
  // The developer's task is closed although the report went to the lead: what counts is who
  // reports, not who receives it.
  EXPECT_EQ(tasks(), std::vector<std::string>{"tester<-developer-1 done"});

  // The lead reporting to itself only posts a note.
  EXPECT_EQ(answer(lead_, "team_report", R"({"text":"Half way"})"), "Posted to the team feed.");
  EXPECT_EQ(feed(), (std::vector<std::string>{"developer-1->tester task Test the form",
                                              "tester->lead report All green", "lead-><all> note Half way"}));
  // The lead's note stays in the feed; nobody's chat got a third text.
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(ToolsTeamTest, AFailedDeliveryRecordsNothing) {
  // The tester's folder is gone: its agent cannot start there.
  fs::remove_all(app_->sessions->load(tester_)->session.worktree_path);
  // The lead's own folder still exists here, so the failure comes from the tester's side.
  auto assigned = call(lead_, "team_assign", R"({"to":"tester","task":"Test it"})");
  ASSERT_FALSE(assigned);
  EXPECT_FALSE(assigned.error().is_not_found());
  // Just the start is compared, because the rest is the underlying reason for the failed start.
  EXPECT_EQ(assigned.error().message().rfind("Tester is busy or unavailable: ", 0), 0u) << assigned.error().message();
  fs::remove_all(app_->sessions->load(lead_)->session.worktree_path);
  // Without a "to" the report goes to the lead, whose folder has now been removed as well.
  auto reported = call(dev_, "team_report", R"({"summary":"Done"})");
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message().rfind("couldn't reach Lead: ", 0), 0u) << reported.error().message();
  // A feed message or task is kept only for a text that was delivered, so neither failed call
  // leaves a trace.
  EXPECT_TRUE(feed().empty());
  EXPECT_TRUE(tasks().empty());
}

TEST_F(ToolsTeamTest, TheLeadAddsAMember) {
  // The role may come under "member" too, and it becomes the new member's label.
  EXPECT_EQ(answer(lead_, "team_add", R"({"member":"reviewer","reason":"  a second look "})"),
            "Added Reviewer as `reviewer`. They're idle until you give them a task with team_assign.");
  const auto team = app_->teams->team(team_).value();
  ASSERT_EQ(team.members.size(), 4u);
  // Members are listed by creation, so the new one is last, after the three from SetUp.
  EXPECT_EQ(team.members.back().label, "reviewer");
  EXPECT_EQ(feed(), std::vector<std::string>{"lead->reviewer join Added Reviewer to the team: a second look"});
}

}  // namespace
}  // namespace kelvo::sessions::testing
