// The team save: `[team]` of kelvo.toml, AGENTS.md, the managed
// `.claude/agents` files and the roster, and what a refused save leaves.
#include <sys/stat.h>

#include "config/read_text_file.h"
#include "core/app/tests/fixture.h"
#include "core/board/agent_files.h"
#include "core/board/board.h"

namespace kelvo::sessions::testing {
namespace {

using types::TeamMemberSpec;

// The save has to leave this text in front byte for byte, comment line included, so it doubles as
// the expected start of the written file.
const std::string kHead = "# my project\n[project]\nname = \"demo\"\n";

// Every test starts with a fresh repository that holds just `kHead` and is registered as project
// `pid_`. The base `SetUp` runs first because `make_repo` and `add` rely on the service it
// prepares.
class SaveTeamTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_ = make_repo();
    write_file(repo_ / "kelvo.toml", kHead);
    pid_ = add(repo_).id;
  }

  board::BoardService& board() { return *app_->board; }

  // An empty `pid` stands for the fixture's own project, which lets the table of refusals name
  // another one only where the id matters.
  Result<void> save(std::vector<TeamMemberSpec> members, const std::string& pid = "") {
    return run(board().save_team(pid.empty() ? pid_ : pid, types::SaveTeam{std::move(members)}, ""));
  }

  // A failed ASSERT leaves this helper but not the calling test, so the checks after a failed save
  // still run and may fail as well.
  void saved(std::vector<TeamMemberSpec> members) {
    auto done = save(std::move(members));
    ASSERT_TRUE(done) << done.error().message();
  }

  // A read error comes back as its message in angle brackets, so a failed comparison shows why the
  // file could not be read.
  std::string text(const fs::path& p) {
    auto t = config::read_text_file(p);
    return t ? *t : "<" + t.error().message() + ">";
  }

  // Rows come in `rowid` order, so the expected lists follow the order of insertion and not the
  // alphabet: zoe stands before sam.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto conn = db_->lock();
    auto rows = conn->query("SELECT config_key FROM teammate WHERE project_id = ?1 ORDER BY rowid",
                            {db::Value(pid_)}, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : out;
  }

  fs::path repo_;
  std::string pid_;
};

// The list is built to strain the key rules: a letter outside ASCII (the two bytes are UTF-8 for e
// with diaeresis) must give the key `zoe`, and the second Sam must become `sam-2`. The colon in
// the strengths matters for the subagent file.
std::vector<TeamMemberSpec> zoe_sam_sam() {
  return {{.name = "Zo\xc3\xab", .role = "lead"},
          {.name = "Sam", .role = "tester", .strengths = "writes: flaky tests"},
          {.name = "Sam", .role = "developer"}};
}

TEST_F(SaveTeamTest, WritesTheTeamAndItsFiles) {
  // A mode set by hand, so the `stat` after the save can tell whether replacing the file kept its
  // permissions.
  ASSERT_EQ(::chmod((repo_ / "kelvo.toml").c_str(), 0640), 0);
  // The subscription must exist before the save, as the receiver is drained only afterwards.
  auto events = bus_->subscribe_since(std::nullopt);
  saved(zoe_sam_sam());

  const std::string toml = text(repo_ / "kelvo.toml");
  EXPECT_EQ(toml.substr(0, kHead.size()), kHead);
  for (const char* id : {"id = \"zoe\"", "id = \"sam\"", "id = \"sam-2\""})
    EXPECT_NE(toml.find(id), std::string::npos) << id << "\n" << toml;
  struct stat st {};
  ASSERT_EQ(::stat((repo_ / "kelvo.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string agents = text(repo_ / "AGENTS.md");
  // `rfind` with position 0 can match at the start alone, so this is a test for a prefix.
  EXPECT_EQ(agents.rfind("# AGENTS.md\n\n<!-- kelvo:team:start -->\n## Team\n", 0), 0u) << agents;
  EXPECT_NE(agents.find("- **Zo\xc3\xab** (CTO)\n"), std::string::npos) << agents;
  EXPECT_NE(agents.find("- **Sam** (Tester): writes: flaky tests\n"), std::string::npos) << agents;
  const std::string sam = text(repo_ / ".claude/agents/sam.md");
  // The colon and space of "writes: flaky tests" become " - " here, while AGENTS.md keeps them. In
  // a plain YAML value a colon followed by a space would be read as another key.
  EXPECT_NE(sam.find("description: Sam (Tester). writes - flaky tests\n"), std::string::npos) << sam;
  EXPECT_NE(sam.find(board::agent_files::kManagedMarker), std::string::npos);
  EXPECT_EQ(keys(), (std::vector<std::string>{"zoe", "sam", "sam-2"}));

  // projects_changed, then board_updated.
  std::vector<std::size_t> kinds;
  // Alternative 0 holds an event; the loop ends at the first answer that is something else, such
  // as an empty queue.
  for (auto r = events.receiver.try_recv(); r.index() == 0; r = events.receiver.try_recv()) {
    const auto& e = std::get<0>(r)->event;
    if (std::holds_alternative<types::ProjectsChangedEvent>(e)) kinds.push_back(1);
    if (const auto* b = std::get_if<types::BoardUpdatedEvent>(&e); b && b->project_id == pid_) kinds.push_back(2);
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 2}));

  // Again, with a user's own zoe.md: AGENTS.md and the user's file stay.
  write_file(repo_ / ".claude/agents/zoe.md", "mine\n");
  // Saving the same team must not rewrite AGENTS.md, which the unchanged modification time shows.
  const auto before = fs::last_write_time(repo_ / "AGENTS.md");
  saved(zoe_sam_sam());
  EXPECT_EQ(fs::last_write_time(repo_ / "AGENTS.md"), before);
  EXPECT_EQ(text(repo_ / ".claude/agents/zoe.md"), "mine\n");

  // A member taken off the list loses its managed file; the user's stays.
  saved({{.name = "Zo\xc3\xab", .role = "lead"}});
  EXPECT_FALSE(fs::exists(repo_ / ".claude/agents/sam.md"));
  EXPECT_FALSE(fs::exists(repo_ / ".claude/agents/sam-2.md"));
  EXPECT_EQ(text(repo_ / ".claude/agents/zoe.md"), "mine\n");
  EXPECT_EQ(text(repo_ / "AGENTS.md").find("Sam"), std::string::npos);
}

TEST_F(SaveTeamTest, RefusalsLeaveEverythingAsItWas) {
  saved({{.name = "Ann", .role = "lead"}});
  const std::string toml = text(repo_ / "kelvo.toml");
  // The id of the row, not its key: the last case uses it to ask for a rename of Ann.
  const std::string ann = board().teammates(pid_)->at(0).id;
  const std::vector<TeamMemberSpec> thirteen(13, TeamMemberSpec{.name = "X", .role = "developer"});
  // Each case gives the members, the project id and the exact message. Thirteen members with an
  // unknown project still get the message about the limit, so the list is checked before the
  // project is looked up.
  const struct {
    std::vector<TeamMemberSpec> members;
    std::string pid;
    std::string message;
  } cases[] = {
      {thirteen, "", "a team has at most 12 teammates"},
      {thirteen, "no-such-project", "a team has at most 12 teammates"},
      {{}, "", "a team needs at least one teammate"},
      {{{.name = "  ", .role = "lead"}}, "", "every teammate needs a name"},
      {{{.name = "Bo", .role = "Developer"}}, "", "unknown role \"Developer\""},
      {{{.name = "Bo", .role = "developer", .agent = "codex", .model = "sonnet"}}, "",
       "\"sonnet\" isn't a model codex knows"},
      // The re-key comes after every check: Ann keeps her key.
      {{{.name = "Anna", .role = "lead", .teammate_id = ann}, {.name = "Bo", .role = "Developer"}}, "",
       "unknown role \"Developer\""},
  };
  for (const auto& c : cases) {
    auto done = save(c.members, c.pid);
    ASSERT_FALSE(done) << c.message;
    EXPECT_TRUE(done.error().is_invalid()) << c.message;
    EXPECT_EQ(done.error().message(), c.message);
    // File and roster are compared after each case, so a refusal that had written something would
    // be caught at the case that caused it.
    EXPECT_EQ(text(repo_ / "kelvo.toml"), toml) << c.message;
    EXPECT_EQ(keys(), (std::vector<std::string>{"ann"})) << c.message;
  }
  // With a valid list the unknown project is what fails, and the error is now of the not-found
  // kind.
  EXPECT_TRUE(save({{.name = "A", .role = "lead"}}, "no-such-project").error().is_not_found());
}

TEST_F(SaveTeamTest, ReKeysTheNamedRowOrPutsTheOldFileBack) {
  saved({{.name = "Ann", .role = "lead"}});
  const std::string ann = board().teammates(pid_)->at(0).id;
  // `teammate_id` points at the existing row, so the new name changes that row's key from `ann` to
  // `anna`. The single key below shows that no second row was added.
  saved({{.name = "Anna", .role = "lead", .teammate_id = ann}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"anna"}));
  EXPECT_EQ(board().teammates(pid_)->at(0).name, "Anna");

  // The re-key transaction fails: kelvo.toml is written back as it was.
  const std::string toml = text(repo_ / "kelvo.toml");
  {
    auto conn = db_->lock();
    // The trigger makes each update of `config_key` fail. The inner block ends before the save, so
    // this test no longer holds the connection when the save needs the database.
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TRIGGER no_rekey BEFORE UPDATE OF config_key ON teammate BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  // The id taken before the first rename still names the row, so this save gets as far as the
  // re-key and fails there.
  auto done = save({{.name = "Ada", .role = "lead", .teammate_id = ann}});
  ASSERT_FALSE(done);
  EXPECT_EQ(text(repo_ / "kelvo.toml"), toml);
  EXPECT_EQ(keys(), (std::vector<std::string>{"anna"}));
}

// Each mend of the repository writes, shown once.
TEST_F(SaveTeamTest, PhotosLinksAndUnreadableFiles) {
  const std::vector<TeamMemberSpec> one = {{.name = "Ann", .role = "lead"}};
  TempDir outside;
  // It lies outside the repository and serves as the target of both links below; its text must
  // still be "keep" after each save.
  const fs::path secret = outside.write("secret.md", "keep\n");

  // An upload path that climbs out of the uploads folder.
  fs::create_directories(data_ / "uploads");
  write_file(data_ / "core.token", "token");
  // The path begins with the uploads folder as text but resolves to `core.token` beside it. That
  // file exists, so the refusal is due to where the path leads and not to a missing photo.
  auto climbed = save({{.name = "Ann", .role = "lead", .photo = (data_ / "uploads/../core.token").string()}});
  ASSERT_FALSE(climbed);
  EXPECT_EQ(climbed.error().message(), "the photo must be an uploaded file");
  EXPECT_FALSE(fs::exists(repo_ / ".kelvo"));
  EXPECT_EQ(text(repo_ / "kelvo.toml"), kHead);

  // A real upload is copied into the repository.
  write_file(data_ / "uploads/ME.JPEG", "jpeg");
  // The copy is named after the member's key with the extension in lower case: `ME.JPEG` of Ann
  // becomes `ann.jpeg`.
  saved({{.name = "Ann", .role = "lead", .photo = (data_ / "uploads/ME.JPEG").string()}});
  EXPECT_EQ(text(repo_ / ".kelvo/team/ann.jpeg"), "jpeg");
  EXPECT_NE(text(repo_ / "kelvo.toml").find("photo = \".kelvo/team/ann.jpeg\""), std::string::npos);

  // A linked AGENTS.md is left alone, and so is where it leads.
  fs::remove(repo_ / "AGENTS.md");
  fs::create_symlink(secret, repo_ / "AGENTS.md");
  saved(one);
  EXPECT_EQ(text(secret), "keep\n");
  EXPECT_TRUE(fs::is_symlink(repo_ / "AGENTS.md"));
  fs::remove(repo_ / "AGENTS.md");

  // A FIFO among the subagent files: the save answers and leaves it.
  ASSERT_EQ(::mkfifo((repo_ / ".claude/agents/bo.md").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a careless read of
  // `bo.md`, the file for key `bo`, would hang here. The explicit id keeps the key `ann` although
  // the name changes.
  saved({{.id = "ann", .name = "Ann\nBee", .role = "lead"}, {.name = "Bo", .role = "developer"}});
  EXPECT_TRUE(fs::is_fifo(repo_ / ".claude/agents/bo.md"));
  // A line feed in a name does not break the line.
  EXPECT_NE(text(repo_ / "AGENTS.md").find("- **Ann Bee** (CTO)\n"), std::string::npos);
  fs::remove(repo_ / ".claude/agents/bo.md");

  // kelvo.toml itself: a link out of the repository, then not UTF-8.
  const std::string toml = text(repo_ / "kelvo.toml");
  fs::remove(repo_ / "kelvo.toml");
  fs::create_symlink(secret, repo_ / "kelvo.toml");
  auto linked = save(one);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "kelvo.toml leads outside the repository");
  EXPECT_EQ(text(secret), "keep\n");
  fs::remove(repo_ / "kelvo.toml");

  // The byte 0xff never occurs in UTF-8, so the file can't be read as text.
  write_file(repo_ / "kelvo.toml", "name = \"\xff\"\n");
  auto garbled = save({{.name = "Cy", .role = "lead"}});
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().is_invalid());
  EXPECT_EQ(garbled.error().message().rfind("cannot read " + (repo_ / "kelvo.toml").string() + ": ", 0), 0u)
      << garbled.error().message();
  // The refused save stopped before the subagent files and the roster: there is no `cy`, and the
  // keys are still those of the save with the FIFO.
  EXPECT_FALSE(fs::exists(repo_ / ".claude/agents/cy.md"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"ann", "bo"}));
}

}  // namespace
}  // namespace kelvo::sessions::testing
