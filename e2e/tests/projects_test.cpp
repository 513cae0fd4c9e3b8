// Projects over HTTP: registering, listing, changing and their branches.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;

std::string path_body(const std::filesystem::path& p, bool init = false) {
  json::object o{{"path", p.string()}};
  if (init) o["init"] = true;
  return json::serialize(o);
}

class HttpProjectsTest : public CoreTest {};

TEST_F(HttpProjectsTest, RegistersTheRepositoryHoldingAFolderOnceWhateverFolderIsGiven) {
  auto root = make_repo(tmp / "app", {{"src/main.c", "int main() {}\n"}});
  auto first = api->post("/api/v1/projects", path_body(root / "src"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto p = first.json().as_object();
  EXPECT_EQ(text_of(p, "root_path"), root.string());
  EXPECT_EQ(text_of(p, "name"), "app");
  EXPECT_EQ(text_of(p, "default_base_branch"), "main");
  EXPECT_TRUE(p.at("default_agent").is_null());
  EXPECT_EQ(p.at("has_config"), false);
  EXPECT_EQ(text_of(p, "trust"), "none");

  auto again = api->post("/api/v1/projects", path_body(root));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text_of(again.json(), "id"), text_of(p, "id"));

  auto list = api->get("/api/v1/projects");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().as_array().size(), 1u);
}

TEST_F(HttpProjectsTest, RefusesAPlainFolderUnlessAskedToMakeItARepository) {
  auto plain = tmp / "plain";
  std::filesystem::create_directories(plain);
  write_file(plain / "notes.txt", "keep me\n");

  auto refused = api->post("/api/v1/projects", path_body(plain));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type").value_or(""), "application/problem+json");
  EXPECT_EQ(refused.title().rfind(plain.string() + " is not inside a git repository", 0), 0u) << refused.title();
  EXPECT_EQ(api->get("/api/v1/projects").body, "[]");

  auto made = api->post("/api/v1/projects", path_body(plain, true));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(text_of(made.json(), "root_path"), plain.string());
  // The first commit holds what the folder had, made by Kelvo.
  EXPECT_EQ(git(plain, {"log", "--format=%s|%cn"}), "Start with Kelvo|Kelvo\n");
  EXPECT_EQ(git(plain, {"ls-files"}), "notes.txt\n");

  auto missing = api->post("/api/v1/projects", path_body(tmp / "nowhere", true));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.title(), (tmp / "nowhere").string() + " is not a folder");
}

// The data folder holds the master token, the database and every
// session's worktree: no project holds it or lies inside it, with or
// without `init`, whatever path names it, and nothing is made in it.
TEST_F(HttpProjectsTest, TheDataFolderIsNeverPartOfAProject) {
  namespace fs = std::filesystem;
  const fs::path data = core->data_dir();
  const std::string real = fs::canonical(data).string();
  fs::create_directory_symlink(data, tmp / "data-link");
  const auto is_data = [](const fs::path& p) { return p.string() + " is Kelvo's data folder; a project can't be there"; };
  const auto inside = [&](const fs::path& p) {
    return p.string() + " is inside Kelvo's data folder " + real + "; a project can't be there";
  };
  const auto holds = [&](const fs::path& p) {
    return p.string() + " holds Kelvo's data folder " + real + " and its secrets; register a folder that doesn't";
  };
  struct Case {
    fs::path path;
    bool init;
    std::string title;
  };
  const Case cases[] = {
      {data, false, is_data(data)},
      {data, true, is_data(data)},
      {tmp / "data-link", true, is_data(tmp / "data-link")},
      {data / "logs", true, inside(data / "logs")},
      {tmp / "data-link" / "logs", false, inside(tmp / "data-link" / "logs")},
      {tmp.path(), true, holds(tmp.path())},
      {data / "..", true, holds(data / "..")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.init ? " init" : ""));
    auto r = api->post("/api/v1/projects", path_body(c.path, c.init));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
  }
  EXPECT_FALSE(fs::exists(data / ".git"));
  EXPECT_FALSE(fs::exists(data / "logs" / ".git"));
  EXPECT_FALSE(fs::exists(tmp / ".git"));

  // A folder apart from it whose repository holds it.
  git(tmp.path(), {"init", "-q", "-b", "main"});
  const fs::path root = fs::canonical(tmp.path());
  auto sub = api->post("/api/v1/projects", path_body(tmp / "home"));
  EXPECT_EQ(sub.status, 400) << sub.body;
  EXPECT_EQ(sub.title(), holds(root));
  EXPECT_EQ(api->get("/api/v1/projects").body, "[]");
}

// A core whose user's home folder is apart from its data folder.
class HttpProjectsHomeTest : public CoreTest {
 protected:
  CoreOptions core_options() override {
    std::filesystem::create_directories(home / ".ssh");
    write_file(home / ".ssh" / "id_ed25519", "secret\n");
    return {{{"HOME", home.string()}}};
  }
  const std::filesystem::path home = tmp / "users" / "me";
};

// `init` would commit every file of the folder: never the home folder or
// one holding it, nor a hidden folder of it (keys, tokens, the settings of
// the user's programs) or anything inside one.
TEST_F(HttpProjectsHomeTest, InitRefusesTheHomeFolderAndItsHiddenFolders) {
  namespace fs = std::filesystem;
  const fs::path real_home = fs::canonical(home);
  write_file(home / ".gnupg" / "secring.gpg", "secret\n");
  write_file(home / ".config" / "gh" / "hosts.yml", "token: secret\n");
  struct Case {
    fs::path path;
    std::string title;
  };
  const std::string hidden = " is a hidden folder of your home folder and may hold your secrets; register another "
                             "folder instead";
  const std::string within =
      ", a hidden folder of your home folder that may hold your secrets; register another folder instead";
  const std::vector<Case> cases{
      {home, home.string() + " is your home folder and holds your secrets; register a folder in it instead"},
      {tmp / "users", (tmp / "users").string() + " holds your home folder " + real_home.string() +
                          " and its secrets; register a folder that doesn't"},
      {home / ".ssh", (home / ".ssh").string() + hidden},
      {home / ".gnupg", (home / ".gnupg").string() + hidden},
      {home / ".config", (home / ".config").string() + hidden},
      {home / ".config" / "gh", (home / ".config" / "gh").string() + " is in " + (real_home / ".config").string() + within},
      // Reached through "..": the folder it names counts.
      {home / "code" / ".." / ".ssh", (home / "code" / ".." / ".ssh").string() + hidden},
      // A hidden entry that is a link: the folder it leads to counts, by
      // its own path too.
      {tmp / "aws-keys", (tmp / "aws-keys").string() + hidden},
      {tmp / "aws-keys" / "sso", (tmp / "aws-keys" / "sso").string() + " is in " + (real_home / ".aws").string() +
                                      within},
  };
  fs::create_directories(home / "code");
  write_file(tmp / "aws-keys" / "sso" / "token", "secret\n");
  fs::create_directory_symlink(tmp / "aws-keys", home / ".aws");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = api->post("/api/v1/projects", path_body(c.path, true));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
  }
  for (const fs::path& p : {home, home / ".ssh", home / ".gnupg", home / ".config", home / ".config" / "gh",
                            tmp / "aws-keys", tmp / "aws-keys" / "sso"}) {
    EXPECT_FALSE(fs::exists(p / ".git")) << p;
  }
  EXPECT_EQ(api->get("/api/v1/projects").body, "[]");

  // A folder in the home folder is a project like any, and so is a
  // repository the user already keeps in a hidden folder: `init` makes
  // nothing there.
  auto made = api->post("/api/v1/projects", path_body(home / "code", true));
  EXPECT_EQ(made.status, 200) << made.body;
  make_repo(home / ".config" / "nvim", {{"init.lua", "-- mine\n"}});
  auto kept = api->post("/api/v1/projects", path_body(home / ".config" / "nvim", true));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(git(home / ".config" / "nvim", {"log", "--format=%s"}), "Initial commit\n");
}

// The same refusals however the folders are reached: a second mount (a
// bind mount) of the data folder or of a folder inside it, of the folder
// holding the home, or of a hidden folder of the home or of a folder
// inside one.
// Mounting needs root, as the suite has in CI.
TEST_F(HttpProjectsHomeTest, InitRefusesTheHomeAndTheDataFolderThroughASecondMount) {
  namespace fs = std::filesystem;
  const fs::path data = fs::canonical(core->data_dir());
  const fs::path real_home = fs::canonical(home);
  const fs::path users = real_home.parent_path();
  struct Bind {
    fs::path at;
    bool made = false;
    int error = 0;
    Bind(const fs::path& from, fs::path to) : at(std::move(to)) {
      fs::create_directories(at);
      made = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (!made) error = errno;
    }
    ~Bind() {
      if (made) ::umount2(at.c_str(), MNT_DETACH);
    }
  };
  const Bind data_alias(data, tmp / "data-alias");
  if (!data_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(data_alias.error);
  const Bind users_alias(users, tmp / "users-alias");
  if (!users_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(users_alias.error);
  // A hidden folder mounted a second time on its own, away from the home.
  write_file(home / ".config" / "gh" / "hosts.yml", "token: secret\n");
  const Bind ssh_alias(home / ".ssh", tmp / "ssh-alias");
  if (!ssh_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(ssh_alias.error);
  const Bind config_alias(home / ".config", tmp / "config-alias");
  if (!config_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(config_alias.error);
  // Folders inside a hidden folder, and inside the data folder, mounted on
  // their own: ".." from them leads to where they are mounted.
  write_file(home / ".ssh" / "keys" / "deploy" / "id_deploy", "secret\n");
  const Bind gh_alias(home / ".config" / "gh", tmp / "gh-alias");
  if (!gh_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(gh_alias.error);
  const Bind deploy_alias(home / ".ssh" / "keys" / "deploy", tmp / "deploy-alias");
  if (!deploy_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(deploy_alias.error);
  const Bind logs_alias(data / "logs", tmp / "logs-alias");
  if (!logs_alias.made) GTEST_SKIP() << "no second mount (it needs root): " << std::strerror(logs_alias.error);

  struct Case {
    fs::path path;
    std::string title;
  };
  const std::vector<Case> cases{
      {tmp / "users-alias", (tmp / "users-alias").string() + " holds your home folder " + real_home.string() +
                                " and its secrets; register a folder that doesn't"},
      {tmp / "users-alias" / "me" / ".ssh",
       (tmp / "users-alias" / "me" / ".ssh").string() +
           " is a hidden folder of your home folder and may hold your secrets; register another folder instead"},
      {tmp / "ssh-alias",
       (tmp / "ssh-alias").string() +
           " is a hidden folder of your home folder and may hold your secrets; register another folder instead"},
      {tmp / "config-alias" / "gh",
       (tmp / "config-alias" / "gh").string() + " is in " + (real_home / ".config").string() +
           ", a hidden folder of your home folder that may hold your secrets; register another folder instead"},
      {tmp / "data-alias", (tmp / "data-alias").string() + " is Kelvo's data folder; a project can't be there"},
      {tmp / "data-alias" / "logs", (tmp / "data-alias" / "logs").string() + " is inside Kelvo's data folder " +
                                        data.string() + "; a project can't be there"},
      {tmp / "gh-alias",
       (tmp / "gh-alias").string() + " is in " + (real_home / ".config").string() +
           ", a hidden folder of your home folder that may hold your secrets; register another folder instead"},
      {tmp / "deploy-alias",
       (tmp / "deploy-alias").string() + " is in " + (real_home / ".ssh").string() +
           ", a hidden folder of your home folder that may hold your secrets; register another folder instead"},
      {tmp / "logs-alias",
       (tmp / "logs-alias").string() + " is inside Kelvo's data folder " + data.string() + "; a project can't be there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = api->post("/api/v1/projects", path_body(c.path, true));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
  }
  for (const fs::path& p : {home, users, data, data / "logs", home / ".ssh", home / ".config" / "gh",
                            home / ".ssh" / "keys" / "deploy"}) {
    EXPECT_FALSE(fs::exists(p / ".git")) << p;
  }
  EXPECT_EQ(api->get("/api/v1/projects").body, "[]");
}

TEST_F(HttpProjectsTest, InitOfAnEmptyFolderMakesAnEmptyFirstCommit) {
  auto empty = tmp / "empty";
  std::filesystem::create_directories(empty);
  auto made = api->post("/api/v1/projects", path_body(empty, true));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(git(empty, {"log", "--format=%s"}), "Start with Kelvo\n");
  auto branches = api->get("/api/v1/projects/" + text_of(made.json(), "id") + "/branches");
  EXPECT_EQ(branches.body, R"(["main"])");
}

TEST_F(HttpProjectsTest, ListsByNameIgnoringCase) {
  for (const char* name : {"gamma", "Alpha", "beta"}) add_project(name);
  auto list = api->get("/api/v1/projects").json().as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(text_of(list[0], "name"), "Alpha");
  EXPECT_EQ(text_of(list[1], "name"), "beta");
  EXPECT_EQ(text_of(list[2], "name"), "gamma");
}

TEST_F(HttpProjectsTest, PatchChangesOnlyWhatIsGiven) {
  auto p = add_project("repo");
  const std::string url = "/api/v1/projects/" + text_of(p, "id");
  // A default base branch must name a commit of the repository.
  auto missing = api->patch(url, R"({"default_base_branch":"develop"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.title().starts_with("branch develop not found in ")) << missing.body;
  for (const char* branch : {"develop", "trunk"}) git(text_of(p, "root_path"), {"branch", branch});
  ASSERT_EQ(api->patch(url, R"({"default_agent":"shell","default_base_branch":"develop"})").status, 200);

  struct Case {
    const char* body;
    int status;
    const char* name;
    const char* base;
    const char* agent;  // nullptr: null
    const char* title;
  };
  const Case cases[] = {
      {R"({"name":"  New  "})", 200, "New", "develop", "shell", ""},
      {R"({"default_agent":" nope "})", 400, "New", "develop", "shell", "unknown agent nope"},
      {R"({"default_agent":" codex "})", 200, "New", "develop", "codex", ""},
      {R"({"default_agent":"shell"})", 200, "New", "develop", "shell", ""},
      {R"({"name":"   "})", 400, "New", "develop", "shell", "a project needs a name"},
      {R"({"default_base_branch":""})", 200, "New", "develop", "shell", ""},
      {R"({"default_base_branch":" trunk "})", 200, "New", "trunk", "shell", ""},
      {R"({"default_agent":""})", 200, "New", "trunk", nullptr, ""},
      {R"({})", 200, "New", "trunk", nullptr, ""},
      {R"({"name":null})", 200, "New", "trunk", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api->patch(url, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.title(), c.title);
    json::value stored;
    for (const auto& x : api->get("/api/v1/projects").array()) {
      if (text_of(x, "id") == text_of(p, "id")) stored = x;
    }
    EXPECT_EQ(text_of(stored, "name"), c.name);
    EXPECT_EQ(text_of(stored, "default_base_branch"), c.base);
    if (c.agent) {
      EXPECT_EQ(text_of(stored, "default_agent"), c.agent);
    } else {
      EXPECT_TRUE(stored.as_object().at("default_agent").is_null());
    }
    if (c.status == 200) {
      EXPECT_EQ(r.json(), stored);
    }
  }
}

TEST_F(HttpProjectsTest, UnknownProjectsAreNotFoundBeforeAnythingElse) {
  // A project removed is no more on the list than one never registered.
  const std::string removed = text_of(add_project("repo"), "id");
  ASSERT_EQ(api->send("DELETE", "/api/v1/projects/" + removed).status, 204);
  for (const auto& r : {api->patch("/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV", R"({"name":" "})"),
                        api->get("/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV/branches"),
                        api->send("DELETE", "/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV"),
                        api->send("DELETE", "/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV?archive_sessions=true"),
                        api->send("DELETE", "/api/v1/projects/" + removed)}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body,
              R"({"type":"https://kelvo.invalid/problems/not-found","title":"project not found",)"
              R"("status":404,"detail":null})");
  }
}

TEST_F(HttpProjectsTest, BranchesComeBackWholeInGitsOrder) {
  auto p = add_project("repo");
  auto root = std::filesystem::path(text_of(p, "root_path"));
  git(root, {"branch", "feature/x"});
  git(root, {"branch", "zeta"});
  git(root, {"branch", "alpha"});
  auto r = api->get("/api/v1/projects/" + text_of(p, "id") + "/branches");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"(["alpha","feature/x","main","zeta"])");
}

}  // namespace
}  // namespace kelvo::e2e
