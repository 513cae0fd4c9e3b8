// Saving a whole team through PUT /projects/{id}/team-config: kelvo.toml,
// AGENTS.md, the subagent files and the events, through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Both tests start from a repository whose kelvo.toml already has a comment and a [project] table,
// put a team to it over HTTP and compare the answer with the files on disk. SetUp registers the
// project and keeps its id and root, and save() sends each request. One test follows an accepted
// save into the config, the agents' files and the event stream, then repeats it; the other sends
// bodies that must be refused and rereads kelvo.toml after each.
const std::string kSavedHead = "# demo\n[project]\nname = \"demo\"\n";
// The names are picked for the ids made from them: "Zoë" has to lose its diaeresis and become zoe,
// and the two Sams must end up as sam and sam-2. The colon in the strengths matters for the front
// matter of sam.md.
const std::string kSavedTeam =
    R"({"members":[{"name":"Zoë","role":"lead"},)"
    R"({"name":"Sam","role":"tester","strengths":"writes: flaky tests"},{"name":"Sam","role":"developer"}]})";

class HttpSaveTeamTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto project = add_project("repo", {{"README.md", "hi\n"}, {"kelvo.toml", kSavedHead}});
    pid = text_of(project, "id");
    root = text_of(project, "root_path");
  }
  // Without an id the request goes to the fixture's own project; a test passes one to address a
  // project that doesn't exist.
  Reply save(const std::string& body, const std::string& id = "") {
    return api->put("/api/v1/projects/" + (id.empty() ? pid : id) + "/team-config", body);
  }

  std::string pid;
  fs::path root;
};

TEST_F(HttpSaveTeamTest, ASaveWritesTheTeamAndAnswersTheBoard) {
  // An unusual mode, set before the save, shows whether rewriting the file keeps its permissions.
  ASSERT_EQ(::chmod((root / "kelvo.toml").c_str(), 0640), 0);
  // Opened before the save, so that the events it causes can't slip by unheard.
  EventStream events(*core);
  auto r = save(kSavedTeam);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto board = r.json().as_object();
  EXPECT_EQ(board.at("team_ready"), true);
  EXPECT_TRUE(board.at("suggested").as_array().empty());
  EXPECT_EQ(board.at("teammates").as_array().size(), 3u);

  const std::string toml = read_file(root / "kelvo.toml");
  // The team goes in behind the existing text, which stays byte for byte, the comment included.
  EXPECT_EQ(toml.substr(0, kSavedHead.size()), kSavedHead);
  for (const char* id : {"id = \"zoe\"", "id = \"sam\"", "id = \"sam-2\""})
    EXPECT_NE(toml.find(id), std::string::npos) << toml;
  struct stat st {};
  ASSERT_EQ(::stat((root / "kelvo.toml").c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits along with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string agents = read_file(root / "AGENTS.md");
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(agents.rfind("# AGENTS.md\n\n<!-- kelvo:team:start -->\n## Team\n", 0), 0u) << agents;
  EXPECT_NE(agents.find("- **Zoë** (CTO)"), std::string::npos);
  EXPECT_NE(agents.find("- **Sam** (Tester): writes: flaky tests"), std::string::npos);
  const std::string sam = read_file(root / ".claude/agents/sam.md");
  // AGENTS.md keeps the colon, but here the text stands in a YAML value, where a colon and a space
  // would read as a new key; "writes: flaky" therefore becomes "writes - flaky".
  EXPECT_NE(sam.find("description: Sam (Tester). writes - flaky tests"), std::string::npos) << sam;
  EXPECT_NE(sam.find("<!-- managed by Kelvo from kelvo.toml [team]; edit the team in Kelvo -->"), std::string::npos);

  auto seen = events.until("board_updated");
  bool projects_first = false;
  for (const auto& e : seen)
    if (text_of(e, "type") == "projects_changed") projects_first = true;
  EXPECT_TRUE(projects_first) << "projects_changed comes before board_updated";

  // Saving again leaves AGENTS.md and a user's own subagent file alone.
  std::ofstream(root / ".claude/agents/zoe.md") << "mine\n";
  // The time is compared as well as the content of the other file: an equal timestamp shows that
  // AGENTS.md wasn't even rewritten with the same bytes.
  const auto before = fs::last_write_time(root / "AGENTS.md");
  ASSERT_EQ(save(kSavedTeam).status, 200);
  EXPECT_EQ(fs::last_write_time(root / "AGENTS.md"), before);
  EXPECT_EQ(read_file(root / ".claude/agents/zoe.md"), "mine\n");
}

TEST_F(HttpSaveTeamTest, RefusalsLeaveKelvoTomlUnchanged) {
  std::string thirteen = R"({"members":[)";
  for (int i = 0; i < 13; ++i) thirteen += std::string(i ? "," : "") + R"({"name":"X","role":"developer"})";
  thirteen += "]}";
  const fs::path outside = fs::path(root).parent_path() / "outside.toml";
  std::ofstream(outside) << "keep\n";
  // An empty project means the fixture's own. The second row joins a bad body with an unknown
  // project and still expects the 400, so the body is checked before the project is looked up. The
  // row with the link must stay last, because it replaces kelvo.toml for good.
  const struct {
    std::string body, project, title;
    bool link = false;
  } cases[] = {
      {thirteen, "", "a team has at most 12 teammates"},
      {thirteen, "01ARZ3NDEKTSV4RRFFQ69G5FAV", "a team has at most 12 teammates"},
      {R"({"members":[{"name":"Bo","role":"Developer"}]})", "", R"(unknown role "Developer")"},
      {R"({"members":[{"name":"Bo","role":"developer","agent":"codex","model":"sonnet"}]})", "",
       R"("sonnet" isn't a model codex knows)"},
      {R"({"members":[{"name":"Bo","role":"lead"}]})", "", "kelvo.toml leads outside the repository", true},
  };
  for (const auto& c : cases) {
    if (c.link) {
      // The old file has to go first, as a symlink can't be created over an existing name.
      fs::remove(root / "kelvo.toml");
      fs::create_symlink(outside, root / "kelvo.toml");
    }
    auto r = save(c.body, c.project);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
    // Reading follows the link, so the last row sees the outside file's text.
    EXPECT_EQ(read_file(root / "kelvo.toml"), c.link ? "keep\n" : kSavedHead) << c.title;
  }
  EXPECT_EQ(read_file(outside), "keep\n");
  // With a valid body the same unknown id gets as far as the lookup and gives 404.
  EXPECT_EQ(save(R"({"members":[{"name":"Bo","role":"lead"}]})", "01ARZ3NDEKTSV4RRFFQ69G5FAV").status, 404);
}

}  // namespace
}  // namespace kelvo::e2e
