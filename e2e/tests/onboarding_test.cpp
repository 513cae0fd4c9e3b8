// Bringing repositories in over HTTP: the suggested kelvo.toml, saving it
// and an agent's proposed edit, repositories found in the home folder, the
// folder chooser and opening a worktree in an editor or the file manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fixture.h"
#include "testing/support/eventually.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Masking with 07777 drops the file type bits, so a regular file whose st_mode is 0100644 reads as
// 0644 and can be compared with a plain octal mode. The call follows links, so for a link this is
// the target's mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// `seconds` counts from the Unix epoch. The file clock may have another epoch, so the time is
// built on the system clock and converted with from_sys rather than handed over as a raw count.
void set_time(const fs::path& p, long seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// `base` is the text the edit was made from. The tests pass "" when there was no file, the file's
// text when replacing it, and null to name no base at all. Null and "" are refused with different
// messages once a file exists.
std::string save_body(const std::string& toml, json::value base, bool overwrite = false) {
  return json::serialize(json::object{{"toml", toml}, {"overwrite", overwrite}, {"base", base}});
}

class OnboardingTest : public CoreTest {
 protected:
  // The fake desktop programs are found in `bin`, which each test fills
  // with the ones it wants; the fake Claude Code follows `rules`.
  CoreOptions core_options() override {
    // The folder is made here and put on the core's PATH by name. A test can therefore change its
    // contents with `only` after the core has started, and the core sees the change at its next
    // lookup.
    fs::create_directories(bin());
    const char* path = std::getenv("PATH");
    // `bin` comes first, so a fake wins over a real program of the same name, while the rest of
    // the PATH stays for the ordinary tools. getenv gives null when PATH is unset, hence the
    // fallback.
    return {{{"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"FAKE_DESKTOP_LOG", (tmp / "desktop.log").string()},
             {"FAKE_DESKTOP_DIR", (tmp / "desktop").string()},
             {"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
             {"FAKE_AGENT_RULES", (tmp / "rules.json").string()}}};
  }

  fs::path bin() { return tmp / "bin"; }
  fs::path home() { return tmp / "home"; }

  // Puts the fake desktop programs `names` (and only them) in `bin`.
  void only(const std::vector<std::string>& names) {
    // remove_all deletes the links themselves and does not follow them, so the fake programs they
    // point to survive. Called with an empty list, this leaves an empty folder.
    fs::remove_all(bin());
    fs::create_directories(bin());
    for (const auto& n : names) fs::create_symlink(fake_desktop() / n, bin() / n);
  }

  // What the fake `name` answers next: its output and exit status.
  void script(const std::string& name, const std::string& out, int status = 0) {
    // Both files are rewritten at each call, so a failing status from an earlier script does not
    // linger into the next answer. They lie outside `bin`, so `only` does not remove them.
    tmp.write("desktop/" + name + ".out", out);
    tmp.write("desktop/" + name + ".status", std::to_string(status));
  }

  // The runs of fake desktop programs so far.
  std::vector<json::object> desktop_runs() {
    std::vector<json::object> out;
    // The log is read from its start each time, so an index into the result is the run's place in
    // the whole test, not since the last call.
    const std::string text = read_file(tmp / "desktop.log");
    std::size_t at = 0;
    while (true) {
      const auto feed = text.find('\n', at);
      // Only lines closed by a newline are parsed. Tests poll this while a fake may still be
      // writing, and half a record would make json::parse throw; it is picked up by a later call
      // instead.
      if (feed == std::string::npos) break;
      out.push_back(json::parse(text.substr(at, feed - at)).as_object());
      at = feed + 1;
    }
    return out;
  }

  std::string config_url(const std::string& id) { return "/api/v1/projects/" + id + "/config"; }
};

// ---- The suggested kelvo.toml --------------------------------------------

TEST_F(OnboardingTest, SuggestionOfAShopAnEmptyFolderAndThreeApps) {
  // The two apps differ in where their lock file lies: uv.lock is beside manage.py, but
  // pnpm-lock.yaml is in the root, above frontend/. The suggestion must still name pnpm for the
  // frontend.
  const auto shop = add_project(
      "Shop", {{"backend/manage.py", ""},
               {"backend/uv.lock", ""},
               {"backend/pyproject.toml", "[project]\ndependencies = [\"pytest\", \"ruff\"]\n"},
               {"frontend/package.json", R"({"devDependencies":{"vite":"5"},"scripts":{"dev":"v","test":"t","lint":"l"}})"},
               {"pnpm-lock.yaml", ""}});
  auto r = api->get("/api/v1/projects/" + text_of(shop, "id") + "/suggest-config");
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = r.json().as_object();
  EXPECT_EQ(s.at("detected"), json::array({"Django (uv) in backend/", "Vite (pnpm) in frontend/"}));
  EXPECT_EQ(s.at("exists"), false);
  const auto notes = s.at("notes").as_array();
  ASSERT_EQ(notes.size(), 3u);
  // Only the openings of the notes are compared, so the rest of their wording can change without
  // touching this test. Their number and order are fixed.
  EXPECT_TRUE(notes[0].as_string().starts_with("No fixtures/ found"));
  EXPECT_TRUE(notes[1].as_string().starts_with("Each session gets its own DATABASE_NAME"));
  EXPECT_TRUE(notes[2].as_string().starts_with("The frontend reaches this session's backend through VITE_API_URL"));
  const std::string toml(s.at("toml").as_string());
  EXPECT_TRUE(toml.starts_with("#:schema ")) << toml;
  for (const char* line :
       {R"(api = { cmd = "uv run python manage.py runserver 127.0.0.1:$KELVO_PORT_1", url = "http://localhost:$KELVO_PORT_1", cwd = "backend" })",
        R"(web = { cmd = "pnpm dev --port $KELVO_PORT --strictPort", url = "http://localhost:$KELVO_PORT", cwd = "frontend" })",
        R"(test = "cd backend && uv run pytest")"}) {
    // The newlines on both sides make this match a whole line and not a part of a longer one. The
    // leading one can be relied on because the schema comment checked above takes the first line.
    EXPECT_NE(toml.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << toml;
  }

  // The project's team suggestion reads the same labels: a backend and a
  // frontend.
  auto team = api->get("/api/v1/projects/" + text_of(shop, "id") + "/team");
  ASSERT_EQ(team.status, 200) << team.body;
  EXPECT_EQ(team.json().at("reason_args"), json::array({"Django (uv) in backend/", "Vite (pnpm) in frontend/"}));

  const auto empty = add_project("empty");
  s = api->get("/api/v1/projects/" + text_of(empty, "id") + "/suggest-config").json().as_object();
  EXPECT_EQ(s.at("detected"), json::array());
  EXPECT_EQ(s.at("notes"), json::array({"No known stack detected; this is a minimal starting point."}));
  EXPECT_NE(s.at("toml").as_string().find("\n[setup]\nscript = \"\"\n"), std::string::npos);

  // There is no lock file, so the commands use npm, and the port goes in through PORT instead of a
  // flag as for Vite. The names must stay unique: the root app is called web, frontend/ keeps its
  // own name, and the app in web/, whose folder name is already taken, becomes frontend-2.
  const auto apps = add_project("apps", {{"package.json", R"({"scripts":{"dev":"a"}})"},
                                         {"frontend/package.json", R"({"scripts":{"dev":"b"}})"},
                                         {"web/package.json", R"({"scripts":{"dev":"c"}})"}});
  s = api->get("/api/v1/projects/" + text_of(apps, "id") + "/suggest-config").json().as_object();
  const std::string three(s.at("toml").as_string());
  for (const char* line : {R"(web = { cmd = "PORT=$KELVO_PORT npm run dev", url = "http://localhost:$KELVO_PORT" })",
                           R"(frontend = { cmd = "PORT=$KELVO_PORT_2 npm run dev", url = "http://localhost:$KELVO_PORT_2", cwd = "frontend" })",
                           R"(frontend-2 = { cmd = "PORT=$KELVO_PORT_4 npm run dev", url = "http://localhost:$KELVO_PORT_4", cwd = "web" })"}) {
    EXPECT_NE(three.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << three;
  }
  // Saving checks it against the schema.
  auto saved = api->put(config_url(text_of(apps, "id")), save_body(three, ""));
  EXPECT_EQ(saved.status, 200) << saved.body;

  EXPECT_EQ(api->get("/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV/suggest-config").title(), "project not found");
}

// ---- Saving ----------------------------------------------------------------

TEST_F(OnboardingTest, SavingValidatesGuardsEditsApprovesAndRenames) {
  const auto project = add_project("shop");
  const std::string id = text_of(project, "id");
  const fs::path file = fs::path(text_of(project, "root_path")) / "kelvo.toml";

  auto bad = api->put(config_url(id), save_body("[project]\nbogus = 1\n", ""));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.title().starts_with("kelvo.toml doesn't match the schema: unknown key")) << bad.title();
  // The refusal has to come before anything is written: a file that fails the schema must not be
  // left in the checkout.
  EXPECT_FALSE(fs::exists(file));

  // The spaces in the name matter. The project is renamed to the trimmed "Shop2", while the file
  // keeps the text byte for byte, spaces included.
  const std::string text = "[project]\nname = \"  Shop2  \"\n\n[setup]\nscript = \"echo hi\"\n";
  auto first = api->put(config_url(id), save_body(text, ""));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(text_of(first.json(), "name"), "Shop2");
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(mode_of(file), 0644u);
  // The count is 1 after two requests, so the save refused by the schema was not counted.
  EXPECT_EQ(read_db("SELECT n FROM usage_count WHERE key = 'toml_edit'"), "1");
  // No request to approve the file was made: saving through the API is itself the approval.
  EXPECT_EQ(text_of(api->get(config_url(id) + "/trust").json(), "status"), "trusted");

  // An empty base claims that there was no text before, but the file now holds `text`, so the edit
  // counts as stale even though it would write the very same content.
  auto stale = api->put(config_url(id), save_body(text, ""));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.title(), "kelvo.toml changed since this edit was made; ask for the change again");
  // A null base claims nothing about the content, so nothing can be stale. What refuses this one
  // is that a file exists and overwrite is false.
  auto exists = api->put(config_url(id), save_body(text, nullptr));
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(exists.title(), "kelvo.toml already exists");

  // A replaced file keeps its mode.
  fs::permissions(file, fs::perms(0640));
  // The base equals the current text and overwrite is set, so the replacement passes. The mode was
  // set to 0640 because a new file gets 0644: a save that made the file afresh without copying the
  // mode would show up below.
  EXPECT_EQ(api->put(config_url(id), save_body("[project]\n", json::value(text), true)).status, 200);
  EXPECT_EQ(read_file(file), "[project]\n");
  EXPECT_EQ(mode_of(file), 0640u);

  // A link that leads out of the checkout is not written through.
  const fs::path outside = tmp.write("outside.toml", "# mine\n");
  fs::remove(file);
  fs::create_symlink(outside, file);
  // With no base and overwrite set, neither of the 409 refusals above applies, and this same text
  // was accepted a moment ago. The 400 can therefore only be about the link.
  auto linked = api->put(config_url(id), save_body("[project]\n", nullptr, true));
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.title(), "kelvo.toml is a link outside the repository");
  EXPECT_EQ(read_file(outside), "# mine\n");
}

// Both saves claim an empty base, which is true only for the first to land. Comparing the base and
// writing the file must be one step in the core; if both could compare before either wrote, both
// would answer 200 and one edit would be lost silently.
TEST_F(OnboardingTest, TwoSavesFromTheSameBaseGiveOneSaveAndOneConflict) {
  const std::string id = text_of(add_project("shop"), "id");
  std::vector<int> statuses(2);
  std::vector<std::thread> saves;
  for (int i = 0; i < 2; ++i) {
    saves.emplace_back([&, i] {
      const Http client = core->http();
      // Each thread writes only its own element and the vector is not resized, so no lock is
      // needed; the joins make both values visible to the main thread.
      statuses[i] = client.put(config_url(id), save_body("[project]\nname = \"v" + std::to_string(i) + "\"\n", "")).status;
    });
  }
  for (auto& t : saves) t.join();
  // Either save may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
}

// ---- An agent's proposed edit ----------------------------------------------

TEST_F(OnboardingTest, ProposalAsksAgainWithoutABlockAndAnswersAnInvalidFile) {
  const auto project = add_project("shop");
  const std::string id = text_of(project, "id");
  // The first prompt fits only the empty match and gets "no idea", which holds no file. The second
  // ends with the words of the first rule and gets the summary and the block. The empty match fits
  // everything, so it stands last. The fence is tagged in capitals, and its content must be found
  // all the same.
  tmp.write("rules.json", json::serialize(json::object{
                              {"ask", json::array{json::object{{"match", "Reply again in the format above."},
                                                               {"reply", "**SUMMARY:** Added a Redis service.\n"
                                                                         "```TOML\n[project]\nbogus = 1\n```\n"}},
                                                  json::object{{"match", "boom"}, {"fail", "boom"}},
                                                  json::object{{"match", ""}, {"reply", "no idea"}}}}}));
  const std::string url = config_url(id) + "/propose";
  auto r = api->post(url, R"({"request":"add \u001b[1mredis"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = r.json().as_object();
  EXPECT_EQ(p.at("current"), "");
  EXPECT_EQ(p.at("proposed"), "[project]\nbogus = 1\n");
  EXPECT_EQ(p.at("summary"), "Added a Redis service.");
  // A proposal that fails the schema is still a 200: the text comes back with valid false and its
  // one diagnostic, here for the unknown key, so the caller can show both.
  EXPECT_EQ(p.at("valid"), false);
  EXPECT_EQ(p.at("diagnostics").as_array().size(), 1u);

  const auto starts = agent_log_records(tmp / "agents.log", "start");
  const auto prompts = agent_log_records(tmp / "agents.log", "prompt");
  // Asking again starts a second program instead of writing to the first. As neither keeps its
  // session, the second prompt has to carry the whole request again, which the loop checks in
  // both.
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(prompts.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& argv = starts[i].at("argv").as_array();
    // Twelve arguments: the eight compared first, the value of --disallowedTools at index 8, the
    // two flags at 9 and 10, and a last one at 11. The count guards the iterator ranges below; the
    // values at 8 and 11 are not compared.
    ASSERT_EQ(argv.size(), 12u);
    EXPECT_EQ(json::array(argv.begin(), argv.begin() + 8),
              json::array({"-p", "--model", "sonnet", "--tools", "Read,Grep,Glob,LS", "--permission-mode",
                           "bypassPermissions", "--disallowedTools"}));
    EXPECT_EQ(json::array(argv.begin() + 9, argv.begin() + 11),
              json::array({"--strict-mcp-config", "--no-session-persistence"}));
    EXPECT_EQ(prompts[i].at("cwd"), json::value(text_of(project, "root_path")));
    const std::string prompt(prompts[i].at("text").as_string());
    EXPECT_EQ(prompt.find('\x1b'), std::string::npos);
    // Only the escape byte is removed from the request; the printable rest of the sequence, "[1m",
    // stays in the prompt.
    EXPECT_NE(prompt.find("The change the owner asked for: add [1mredis"), std::string::npos);
  }
  EXPECT_TRUE(prompts[1].at("text").as_string().ends_with("Reply again in the format above."));

  auto blank = api->post(url, R"({"request":"  \n "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.title(), "describe the change you want");
  auto failed = api->post(url, R"({"request":"boom"})");
  EXPECT_EQ(failed.status, 400);
  // The agent's own failure text becomes the title of the answer.
  EXPECT_EQ(failed.title(), "boom");
}

// ---- Repositories in the home folder ---------------------------------------

TEST_F(OnboardingTest, SuggestionsListTwoLevelsNewestFirst) {
  tmp.write("home/code/app/.git/index", "");
  // This repository has only an index and the next only a HEAD, so the two times also show that
  // either file can date a repository.
  set_time(home() / "code/app/.git/index", 2000);
  tmp.write("home/code/org/api/.git/HEAD", "");
  set_time(home() / "code/org/api/.git/HEAD", 1000);
  // One level too deep to be listed. This one and the hidden one keep the time they were written,
  // far newer than 2000, so if either were listed it would come first.
  tmp.write("home/code/org/team/x/.git/HEAD", "");
  tmp.write("home/code/.hidden/.git/HEAD", "");
  // The session worktrees, reached through a link from the home folder.
  const std::string project_id = text_of(add_project("repo"), "id");
  auto session = create_session(json::serialize(json::object{{"project_id", project_id}, {"agent", "shell"}}));
  const fs::path worktrees = fs::path(text_of(session, "worktree_path")).parent_path();
  // Linked here, the worktrees lie as deep as org/api, which is listed. Depth alone would not keep
  // them out, so their absence below is due to what they are or to the link.
  fs::create_directory_symlink(worktrees, home() / "code/sessions");

  auto r = api->get("/api/v1/projects/suggestions");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  for (const auto& s : r.array()) names.push_back(text_of(s, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"app", "api"}));
  // The file time of 2000 s comes back in milliseconds: 2000 * 1000 = 2000000.
  EXPECT_EQ(r.array()[0].at("last_active"), 2000000);
  // Zero means no entries, not no limit.
  EXPECT_EQ(api->get("/api/v1/projects/suggestions?limit=0").body, "[]");
  EXPECT_EQ(api->get("/api/v1/projects/suggestions?limit=x").status, 400);
}

// ---- The desktop -----------------------------------------------------------

TEST_F(OnboardingTest, OpeningAWorktreeInAnEditorOrTheFileManager) {
  const std::string project_id = text_of(add_project("repo"), "id");
  auto session = create_session(json::serialize(json::object{{"project_id", project_id}, {"agent", "shell"}}));
  const std::string url = "/api/v1/sessions/" + text_of(session, "id") + "/open";
  const std::string worktree = text_of(session, "worktree_path");
  auto settings = api->get("/api/v1/settings").json().as_object();
  // The settings are sent back whole with one field changed. Zed is the chosen editor, but only
  // `code` is put in `bin` below, so the request has to fall back to an editor that is there.
  settings["editor"] = "zed";
  ASSERT_EQ(api->put("/api/v1/settings", json::serialize(settings)).status, 200);

  only({"code"});
  auto r = api->post(url, R"({"target":"editor"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"opened_with":"Visual Studio Code"})");
  // The answer does not wait for the started program, so its record may come later than the
  // response.
  ASSERT_TRUE(eventually([&] { return desktop_runs().size() == 1; }));
  auto run = desktop_runs()[0];
  EXPECT_EQ(run.at("prog"), "code");
  EXPECT_EQ(run.at("argv"), json::array({json::value(worktree)}));
  // The editor outlives the request, so it must not hold on to the core's own streams.
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(run.at(stream), "/dev/null") << stream;

  // With a file manager but no editor, the editor request fails instead of opening the folder.
  only({"xdg-open"});
  auto none = api->post(url, R"({"target":"editor"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.title(), "no supported editor found (Cursor, VS Code, Zed or Windsurf)");
  auto folder = api->post(url, R"({"target":"folder"})");
  EXPECT_EQ(folder.body, R"({"opened_with":"file manager"})");
  ASSERT_TRUE(eventually([&] { return desktop_runs().size() == 2; }));
  EXPECT_EQ(desktop_runs()[1].at("prog"), "xdg-open");
  EXPECT_EQ(desktop_runs()[1].at("argv"), json::array({json::value(worktree)}));
  // Targets are matched by exact case. An unknown value is a 400 that repeats it, while a body
  // without a target, below, is a 422.
  auto other = api->post(url, R"({"target":"Editor"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.title(), "unknown target Editor");
  EXPECT_EQ(api->post(url, R"({"editor":true})").status, 422);
  EXPECT_EQ(api->post("/api/v1/sessions/01ARZ3NDEKTSV4RRFFQ69G5FAV/open", R"({"target":"folder"})").status, 404);
}

TEST_F(OnboardingTest, FolderChooser) {
  const std::string url = "/api/v1/system/pick-folder";
  // Both choosers are there, and zenity is the one asked: its scripted path is what comes back.
  only({"zenity", "kdialog"});
  // The output ends in a slash and a newline, and both must go: "/x/app/\n" becomes "/x/app".
  script("zenity", "/x/app/\n");
  auto r = api->post_empty(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"path":"/x/app","is_repo":false})");
  // No waiting is needed here, unlike for the editor: the answer is made from the chooser's
  // output, so the chooser has already run.
  EXPECT_EQ(desktop_runs().back().at("argv"),
            json::array({"--file-selection", "--directory", "--title", "Choose a project folder"}));

  const std::string repo = text_of(add_project("repo"), "root_path");
  only({"kdialog"});
  script("kdialog", repo + "/\n");
  r = api->post_empty(url);
  EXPECT_EQ(r.json(), json::parse(json::serialize(json::object{{"path", repo}, {"is_repo", true}})));
  EXPECT_EQ(desktop_runs().back().at("prog"), "kdialog");

  // Status 1 with no output is what a chooser gives when the user cancels. That is answered with a
  // null path, not as an error.
  script("kdialog", "", 1);
  EXPECT_EQ(api->post_empty(url).body, R"({"path":null,"is_repo":false})");

  only({});
  r = api->post_empty(url);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.title(), "no folder chooser is available (install zenity or kdialog)");
}

}  // namespace
}  // namespace kelvo::e2e
