/*
 * Checks the team suggested for a goal text and for a project folder, with tables of cases that
 * compare the template, its roles and the reason key. The expected roles come from the catalogue
 * through roles_of, so a changed role list needs no change here. The folder rules run on real
 * files in a temporary folder that is rebuilt for each row, while the stack rules keep one folder
 * and vary the labels a detector returns. Together the cases fix an order: a valid team in
 * kelvo.toml first, then backend or frontend labels, then what the folder scan finds.
 */
#include "core/teams/suggest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/teams/teams.h"
#include "testing/support/temp_dir.h"

namespace kelvo::teams {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// An unknown id gives an empty list, so a mistyped template id in a table fails the roles check as
// well as the template check.
Texts roles_of(const std::string& template_id) {
  for (const auto& t : team_templates()) {
    if (t.id == template_id) return t.roles;
  }
  return {};
}

struct GoalCase {
  std::string goal;
  std::string template_id;
};

// Rows that could suit two templates pin the order of the rules, so moving a rule can change their
// answer: a typo fix in a blog is content, not a bug. Near pairs show what a rule needs: an API
// with a settings page is full-stack, while an API for exports stays with feature-squad.
TEST(SuggestTeamTest, GoalRulesInOrder) {
  // Every template is among the answers, so every goal reason is looked at.
  const GoalCase cases[] = {
      {"", "feature-squad"},
      {"Add CSV export to the reports", "feature-squad"},
      // Earlier rules win.
      {"Fix a typo in the blog", "content-studio"},
      {"SEO audit of the docs", "content-studio"},
      {"Outreach campaign for the launch", "outreach"},
      {"Answer the RFP", "proposal"},
      {"Weekly NEWSLETTER", "campaign"},
      {"Run ads for the spring sale", "campaign"},
      {"Speed up uploads", "feature-squad"},  // "ads" needs its trailing space
      {"Landing copy for the beta", "launch-kit"},
      {"Analytics of the churn", "research-desk"},
      {"Review the auth module", "review-panel"},
      {"Bump React to 19", "upgrade-crew"},
      {"Add tests for the parser", "test-backfill"},
      {"Raise coverage of the CLI", "test-backfill"},
      {"Fix failing tests", "bug-hunt"},
      {"The importer crashes on empty files", "bug-hunt"},
      {"An API endpoint and a settings page", "full-stack"},
      {"Add an API for exports", "feature-squad"},
      {"Build an API", "full-stack"},  // "ui" inside build
      // Polish, with letters beyond ASCII in upper case.
      {"Sprzedaż B2B w regionie", "outreach"},
      {"Mailing do klientów", "outreach"},
      {"Odpowiedz na PRZETARG miejski", "proposal"},
      {"Kampania na jesień", "campaign"},
      {"Premiera aplikacji", "launch-kit"},
      {"ARTYKUŁ o Rust", "content-studio"},
      {"Poradnik dla nowych", "content-studio"},
      {"Porównanie cen dostawców", "research-desk"},
      {"Przejrzyj kod modułu", "review-panel"},
      {"PODNIEŚ WERSJĘ Reacta", "upgrade-crew"},
      {"Zwiększ pokrycie kodu", "test-backfill"},
      {"Napraw BŁĄD logowania", "bug-hunt"},
      {"Zapis nie działa", "bug-hunt"},
      {"Formularz i baza danych", "full-stack"},
  };
  for (const auto& c : cases) {
    const types::SuggestedTeam got = suggest_team(c.goal);
    EXPECT_EQ(got.template_, c.template_id) << c.goal;
    EXPECT_EQ(got.reason_key, "goal." + c.template_id) << c.goal;
    EXPECT_EQ(got.roles, roles_of(c.template_id)) << c.goal;
    EXPECT_TRUE(got.reason_args.empty()) << c.goal;
    // The loop asks just for some text here, because the key already names the rule; two sentences
    // are compared in full below.
    EXPECT_FALSE(got.reason.empty()) << c.goal;
  }
  EXPECT_EQ(suggest_team("").reason,
            "A feature: the lead plans it, two developers build it, then it's tested and reviewed.");
  EXPECT_EQ(suggest_team("Fix a typo in the blog").reason,
            "It's content: researched, written, optimised for search and edited.");
}

// The project folder and a folder beside it, for links that lead out.
class FolderTest : public ::testing::Test {
 protected:
  fs::path project() const { return tmp / "project"; }
  fs::path elsewhere() const { return tmp / "elsewhere"; }

  // The two folders are siblings, so a scan of the project can reach the other one only through a
  // link. Each test gets a fresh fixture object and with it its own temporary folder.
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(elsewhere());
  }

  testing::TempDir tmp{"kelvo-suggest"};
};

// Files named `prefix` + n + `ext` for n in [0, count).
std::map<std::string, std::string> many(const std::string& prefix, int count, const std::string& ext) {
  std::map<std::string, std::string> out;
  // The files are empty, as the rows that use them go by names and counts. The prefix may hold
  // folders: `a/b/code` with count 3 gives a/b/code0.py to a/b/code2.py.
  for (int i = 0; i < count; ++i) out[prefix + std::to_string(i) + ext] = "";
  return out;
}

std::map<std::string, std::string> with(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b) {
  // insert leaves a key that is already there, so on a shared path the text from `a` wins. `a` is
  // a copy, which keeps five_docs the same for the next row.
  a.insert(b.begin(), b.end());
  return a;
}

struct FolderCase {
  std::string what;
  std::map<std::string, std::string> files;
  // Folders made with nothing in them, for rows where the name alone or the emptiness should
  // decide.
  Texts folders;
  // Link path in the project -> target ("@" names the folder beside it).
  std::map<std::string, std::string> links;
  // The part of the reason key after `project.`; it differs from the template where several
  // reasons lead to one team, as `docs` and `empty` both do with content-studio.
  std::string kind;
  std::string template_id;
};

// The counting rows sit close to one boundary. Doubled, 3 code files outweigh 5 documents (6 to 5)
// and 2 do not (4 to 5). With the cap, 201 code files face 400 documents (402 to 400); against the
// full 500 they would lose. Changing a count in these rows can therefore turn the answer.
TEST_F(FolderTest, FolderRules) {
  // The common ground of many rows: five documents that by themselves lead to content-studio. A
  // row expecting another team shows that its addition counted, and one still expecting `docs`
  // shows that it was ignored.
  const std::map<std::string, std::string> five_docs = many("notes", 5, ".md");
  const FolderCase cases[] = {
      {"configured team beats the documents", with(five_docs, {{"kelvo.toml", "[project]\nteam = \"bug-hunt\"\n"}}),
       {}, {}, "config", "bug-hunt"},
      {"a value that is no template id", with(five_docs, {{"kelvo.toml", "[project]\nteam = \"Bug-Hunt\"\n"}}),
       {}, {}, "docs", "content-studio"},
      {"a broken kelvo.toml", with(five_docs, {{"kelvo.toml", "[project\nteam = \"bug-hunt\"\n"}}),
       {}, {}, "docs", "content-studio"},
      {"3 code and 5 Markdown files", with(five_docs, {{"src/a.py", ""}, {"src/b.rs", ""}, {"c.ts", ""}}),
       {}, {}, "code", "feature-squad"},
      {"2 code and 5 Markdown files", with(five_docs, {{"src/a.py", ""}, {"c.ts", ""}}),
       {}, {}, "docs", "content-studio"},
      {"a file leads.csv", with(five_docs, {{"Leads.csv", ""}}), {}, {}, "outreach", "outreach"},
      {"a folder leadership", five_docs, {"Leadership"}, {}, "outreach", "outreach"},
      {"proposals", {{"RFP-2024/answer.docx", ""}}, {}, {}, "proposal", "proposal"},
      {"a brand folder", {{"brand/voice.md", ""}}, {}, {}, "campaign", "campaign"},
      {"as many data files as documents", {{"q1.xlsx", ""}, {"summary.md", ""}}, {}, {}, "research",
       "research-desk"},
      {"Polish data folder", {{"dane/opis.md", ""}}, {}, {}, "research", "research-desk"},
      {"only empty folders", {}, {"a/b", "c"}, {}, "empty", "content-studio"},
      {"skipped and hidden entries are neither counted nor named",
       {{"notes.md", ""}, {".venv/a.py", ""}, {"node_modules/b.js", ""}, {"target/c.rs", ""}, {"TARGET/d.rs", ""},
        {".leads", ""}},
       {}, {}, "docs", "content-studio"},
      {"files below the third level are not seen", with(five_docs, many("a/b/c/code", 10, ".py")), {}, {}, "docs",
       "content-studio"},
      {"files on the third level are", with(five_docs, many("a/b/code", 3, ".py")), {}, {}, "code", "feature-squad"},
      // With every entry read the 500 documents would outweigh the code.
      {"at most 400 entries of a folder", with(many("code", 201, ".py"), many("papers/p", 500, ".md")), {}, {},
       "code", "feature-squad"},
      {"a link out of the folder is a file", five_docs, {}, {{"src", "@"}}, "docs", "content-studio"},
      {"a link inside the folder is followed", five_docs, {}, {{"alias", "deep/er/still"}}, "code",
       "feature-squad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so the project is emptied first; a kelvo.toml left by an earlier
    // row would decide the later ones.
    fs::remove_all(project());
    fs::create_directories(project());
    // Paths such as src/a.py have no folder yet, so this relies on write_file to make the parents.
    for (const auto& [path, text] : c.files) testing::write_file(project() / path, text);
    for (const auto& folder : c.folders) fs::create_directories(project() / folder);
    // Code where only a followed link would find it: beside the project,
    // and inside it below the levels the scan reads.
    if (!c.links.empty()) {
      // Ten code files would outweigh the five documents if the outward link were followed, so the
      // expected `docs` answer proves that it is not.
      for (const auto& [path, text] : many("elsewhere", 10, ".py")) testing::write_file(elsewhere() / path, text);
      // These lie on the fourth level, as deep/er/still/x0.go, and are not seen there. Through the
      // link they are alias/x0.go on the second level, where three of them are enough for `code`.
      for (const auto& [path, text] : many("deep/er/still/x", 3, ".go")) testing::write_file(project() / path, text);
    }
    for (const auto& [link, target] : c.links) {
      // The target is spelled out from the project folder, not relative to the place of the link.
      fs::create_directory_symlink(target == "@" ? elsewhere() : project() / target, project() / link);
    }

    const types::SuggestedTeam got = suggest_team_for_project(project());
    EXPECT_EQ(got.reason_key, "project." + c.kind);
    EXPECT_EQ(got.template_, c.template_id);
    EXPECT_EQ(got.roles, roles_of(c.template_id));
    EXPECT_TRUE(got.reason_args.empty());
  }
}

struct StackCase {
  Texts labels;
  std::string kind;
  std::string template_id;
  // The labels the reason names, backend before frontend whatever order the detector gave them in.
  Texts args;
  // Left empty where the wording is not compared.
  std::string reason;
};

TEST_F(FolderTest, StackRulesWithAStandInDetector) {
  // One source file, so that rows without a usable label fall through to the scan and get `code`
  // instead of `empty`.
  testing::write_file(project() / "main.py", "");
  const StackCase cases[] = {
      {{"Django (uv)", "Vite + React"}, "fullStack", "full-stack", {"Django (uv)", "Vite + React"},
       "Django (uv) and Vite + React: a backend and a frontend developer work in parallel, then it's tested and "
       "reviewed."},
      // The first backend and the first frontend label, in label order.
      {{"Next.js", "Docker Compose", "Go modules", "Angular", "Rust (cargo)"}, "fullStack", "full-stack",
       {"Go modules", "Next.js"}, ""},
      {{"Next.js", "Create React App"}, "stack", "feature-squad", {"Next.js"},
       "Next.js: the lead plans, two developers build, a tester and a reviewer check."},
      {{"Docker Compose", "Rust (cargo)"}, "stack", "feature-squad", {"Rust (cargo)"}, ""},
      // Only Docker labels: the folder scan decides (one Python file).
      {{"Docker Compose", "Dockerfile"}, "code", "feature-squad", {}, ""},
      {{}, "code", "feature-squad", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels.empty() ? "no labels" : c.labels.front());
    // Starts as an empty path, so the comparison below also fails when the detector is never
    // called.
    fs::path asked;
    const StackDetector detect = [&](const fs::path& folder) {
      asked = folder;
      return c.labels;
    };
    const types::SuggestedTeam got = suggest_team_for_project(project(), detect);
    EXPECT_EQ(asked, project());
    EXPECT_EQ(got.reason_key, "project." + c.kind);
    EXPECT_EQ(got.template_, c.template_id);
    EXPECT_EQ(got.roles, roles_of(c.template_id));
    EXPECT_EQ(got.reason_args, c.args);
    if (!c.reason.empty()) {
      EXPECT_EQ(got.reason, c.reason);
    }
  }

  // A configured team is answered before the detector is asked.
  testing::write_file(project() / "kelvo.toml", "[project]\nteam = \"review-panel\"\n");
  // A flag is needed beside the answer: the right team alone would not show that the detector was
  // left alone. This part comes after the loop because the kelvo.toml written above would decide
  // each of its rows.
  bool asked = false;
  const auto got = suggest_team_for_project(project(), [&](const fs::path&) {
    asked = true;
    return Texts{"Go modules"};
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(got.template_, "review-panel");
  EXPECT_EQ(got.reason, "Set for this project in kelvo.toml.");
  EXPECT_EQ(got.reason_key, "project.config");
}

// A missing folder gets the same key as one holding nothing but empty folders, and an exception
// would fail the test, so callers need not check the path first.
TEST(SuggestTeamTest, AFolderThatCannotBeReadIsEmpty) {
  const auto got = suggest_team_for_project("/nonexistent/kelvo-suggest");
  EXPECT_EQ(got.reason_key, "project.empty");
  EXPECT_EQ(got.reason,
            "An empty folder: a team that researches, writes, optimises and edits. Pick another below if your work "
            "is different.");
}

}  // namespace
}  // namespace kelvo::teams
