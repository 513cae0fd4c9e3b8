// The board view and the teammate roster it mirrors from the [team] section
// of a project's kelvo.toml, through the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Edits kelvo.toml and photo files on disk, then checks that the board's teammates, cards and
// avatars follow. Reading the board is what brings the roster up to date, so a write_toml() shows
// nowhere until the next board read. The tests compare names in file order, and ids where a
// teammate must stay the same one. The helpers work on the project held in the fixture's members,
// which the last test points at a new project for each case.
const std::string kRosterLead = "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"lead\"\n";
const std::string kRosterDev = "[[team.members]]\nid = \"dev\"\nname = \"Dev\"\nrole = \"developer\"\n";
// The photo's path is relative to the project's root, and its extension is in capitals on purpose:
// the copy is expected as zoe.png.
const std::string kRosterZoe = "[[team.members]]\nid = \"zoe\"\nname = \"Zoe\"\nrole = \"designer\"\nphoto = \"a.PNG\"\n";
const std::string kRosterTeam = kRosterLead + kRosterDev + kRosterZoe;

class BoardRosterTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    project = add_project("repo", {{"README.md", "hi\n"}});
    pid = text_of(project, "id");
    root = text_of(project, "root_path");
  }

  json::object board() {
    auto r = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next board read.
  void write_toml(const std::string& text) { std::ofstream(fs::path(root) / "kelvo.toml") << text; }
  // The teammates' names in board order.
  std::vector<std::string> names(const json::object& b) {
    std::vector<std::string> out;
    for (const auto& t : b.at("teammates").as_array()) out.push_back(text_of(t, "name"));
    return out;
  }
  // Returns a copy, so a caller may pass a temporary, as in mate(board(), "Zoe"). An unknown name
  // fails the test and gives an empty object.
  json::object mate(const json::object& b, const std::string& name) {
    for (const auto& t : b.at("teammates").as_array())
      if (text_of(t, "name") == name) return t.as_object();
    ADD_FAILURE() << "no teammate " << name;
    return {};
  }

  json::object project;
  std::string pid, root;
};

TEST_F(BoardRosterTest, ABoardWithoutTeamHasItsDefaults) {
  auto b = board();
  EXPECT_EQ(text_of(b, "project_id"), pid);
  EXPECT_TRUE(b.at("teammates").as_array().empty());
  EXPECT_TRUE(b.at("cards").as_array().empty());
  EXPECT_TRUE(b.at("link").is_null());
  EXPECT_EQ(b.at("team_ready"), false);
  // No teammates and no subagent files: the folder's suggested team,
  // lead first, every member still without an id.
  const auto& suggested = b.at("suggested").as_array();
  // Fatal, because the next line reads the first element.
  ASSERT_FALSE(suggested.empty());
  EXPECT_EQ(text_of(suggested[0], "role"), "lead");
  for (const auto& s : suggested) EXPECT_EQ(text_of(s, "id"), "");
  EXPECT_EQ(b.at("auto_pickup"), true);

  // An id that belongs to no project gives 404, not an empty board.
  EXPECT_EQ(api->get("/api/v1/projects/01ARZ3NDEKTSV4RRFFQ69G5FAV/board").status, 404);
}

TEST_F(BoardRosterTest, TheRosterFollowsTheTeamSection) {
  // The photo has to be there before the first board read, which makes the copy.
  std::ofstream(fs::path(root) / "a.PNG") << "png bytes";
  write_toml(kRosterTeam);
  auto b = board();
  EXPECT_EQ(b.at("team_ready"), true);
  ASSERT_EQ(names(b), (std::vector<std::string>{"Ada", "Dev", "Zoe"}));

  auto templates = api->get("/api/v1/team-templates").json().as_object();
  // Takes the expected colours from the templates endpoint instead of repeating them here; -1
  // stands for a role that is not listed.
  auto color_of = [&](const std::string& role) {
    for (const auto& r : templates.at("roles").as_array())
      if (text_of(r, "id") == role) return r.at("color").to_number<std::int64_t>();
    return std::int64_t{-1};
  };
  auto ada = mate(b, "Ada"), dev = mate(b, "Dev"), zoe = mate(b, "Zoe");
  // The lead is shown as CTO because the team has a developer; once Dev is taken out below, the
  // same member becomes "Lead".
  EXPECT_EQ(text_of(ada, "role_name"), "CTO");
  EXPECT_EQ(ada.at("color").to_number<std::int64_t>(), color_of("lead"));
  EXPECT_EQ(dev.at("color").to_number<std::int64_t>(), color_of("developer"));
  EXPECT_EQ(text_of(zoe, "role_name"), "designer");
  EXPECT_EQ(zoe.at("color"), 8);
  for (const auto& t : {ada, dev, zoe}) EXPECT_EQ(text_of(t, "state"), "free");

  // The photo's copy is served by the uploads endpoint.
  EXPECT_EQ(text_of(zoe, "avatar"), (core->data_dir() / "uploads" / ("team-" + pid) / "zoe.png").string());
  // The copy is named after the member's id with the extension in small letters, so a.PNG of zoe
  // becomes zoe.png.
  auto photo = api->get("/api/v1/uploads/team-" + pid + "/zoe.png");
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.body, "png bytes");

  // Taking the developer out retires it and frees its backlog card; putting
  // it back revives the same teammate.
  const std::string dev_id = text_of(dev, "id");
  // Assigned to Dev so that the card can be seen losing its assignee when Dev leaves. The id kept
  // above later shows that the same teammate came back, not a new one with the same name.
  auto card = api->post("/api/v1/projects/" + pid + "/cards", R"({"title":"Port the API","assignee":")" + dev_id + "\"}");
  ASSERT_EQ(card.status, 200) << card.body;
  write_toml(kRosterLead + kRosterZoe);
  b = board();
  EXPECT_EQ(names(b), (std::vector<std::string>{"Ada", "Zoe"}));
  EXPECT_EQ(text_of(mate(b, "Ada"), "role_name"), "Lead") << "without engineers the lead is no CTO";
  EXPECT_TRUE(b.at("cards").as_array().at(0).at("assignee").is_null());
  write_toml(kRosterTeam);
  b = board();
  EXPECT_EQ(text_of(mate(b, "Dev"), "id"), dev_id);

  // A file that does not parse keeps the roster.
  write_toml("[team\nbroken");
  b = board();
  // The broken file makes the team not ready, but nobody is retired: all three names are still
  // there.
  EXPECT_EQ(b.at("team_ready"), false);
  EXPECT_EQ(names(b), (std::vector<std::string>{"Ada", "Dev", "Zoe"}));
}

TEST_F(BoardRosterTest, MembersWithoutIdGetARowEachInFileOrder) {
  write_toml("[[team.members]]\nname = \"Sam\"\nrole = \"developer\"\n"
             "[[team.members]]\nname = \"Kim\"\nrole = \"tester\"\n");
  auto b = board();
  EXPECT_EQ(names(b), (std::vector<std::string>{"Sam", "Kim"}));
  // Without ids in the file, the second read must still find the rows of the first; adding them
  // again would give four names.
  EXPECT_EQ(names(board()), (std::vector<std::string>{"Sam", "Kim"}));
}

TEST_F(BoardRosterTest, PhotosThatAreNotPlainSmallFilesInTheRepositoryGiveNoAvatar) {
  const fs::path r(root);
  std::ofstream(tmp.path() / "secret.png") << "outside";
  fs::create_symlink(tmp.path() / "secret.png", r / "linked.png");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // board read that simply opened it would hang.
  ASSERT_EQ(::mkfifo((r / "fifo.png").c_str(), 0600), 0);
  {
    // The inner block closes the stream, so the full 5,242,881 bytes, one more than 5 MiB, are
    // written before the board is read.
    std::ofstream big(r / "big.png");
    big << std::string(5 * 1024 * 1024 + 1, 'x');
  }
  std::string toml;
  for (const char* name : {"linked", "fifo", "big"})
    toml += std::string("[[team.members]]\nid = \"") + name + "\"\nname = \"" + name +
            "\"\nrole = \"developer\"\nphoto = \"" + name + ".png\"\n";
  write_toml(toml);
  auto b = board();
  // A refused photo costs the member its avatar, not its place on the team.
  ASSERT_EQ(b.at("teammates").as_array().size(), 3u);
  for (const auto& t : b.at("teammates").as_array()) EXPECT_TRUE(t.at("avatar").is_null()) << text_of(t, "name");
  EXPECT_FALSE(fs::exists(core->data_dir() / "uploads" / ("team-" + pid) / "linked.png"));
}

TEST_F(BoardRosterTest, ConcurrentReadsAfterANewMemberLeaveOneRow) {
  write_toml(kRosterTeam);
  // Called for its effect: the first three members get their rows here, so the two readers below
  // compete only over Newt.
  board();
  write_toml(kRosterTeam + "[[team.members]]\nid = \"new\"\nname = \"Newt\"\nrole = \"tester\"\n");
  std::vector<std::thread> readers;
  // Each thread has its own client, and both are joined before the final read. A second row for
  // Newt would show as a fifth name.
  for (int i = 0; i < 2; ++i) readers.emplace_back([&] {
    Http client(api->port(), api->token());
    EXPECT_EQ(client.get("/api/v1/projects/" + pid + "/board").status, 200);
  });
  for (auto& t : readers) t.join();
  auto b = board();
  EXPECT_EQ(names(b), (std::vector<std::string>{"Ada", "Dev", "Zoe", "Newt"}));
}

// Reads after the first one copy nothing while every photo and copy keeps
// its stamp: every change of either still shows in the very next read.
TEST_F(BoardRosterTest, EveryChangeOfAPhotoShowsInTheNextRead) {
  const std::string photo = ".kelvo/team/a.png";
  // One change to the photo or its copy, with what the next read must show. The replacement bytes
  // are three long, like the "one" they replace, so the size does not give a change away.
  struct Case {
    std::string what;
    std::function<void(const fs::path& root, const fs::path& copy)> change;
    std::optional<std::string> shown;  // the copy's bytes; nothing for no avatar
  };
  const Case cases[] = {
      {"rewritten in place keeping size and time",
       [&](const fs::path& r, const fs::path&) {
         // Puts the old modification time back after writing. Size and time then match the first
         // version, though the file's change time still moves on.
         const auto at = fs::last_write_time(r / photo);
         std::ofstream(r / photo) << "two";
         fs::last_write_time(r / photo, at);
       },
       "two"},
      {"replaced by a rename",
       [&](const fs::path& r, const fs::path&) {
         std::ofstream(r / ".kelvo/team/new") << "new";
         fs::rename(r / ".kelvo/team/new", r / photo);
       },
       "new"},
      {"removed", [&](const fs::path& r, const fs::path&) { fs::remove(r / photo); }, std::nullopt},
      {"a folder on the way replaced by a link",
       [&](const fs::path& r, const fs::path&) {
         // The link's target is resolved from .kelvo, where the link lies, so "../other" means the
         // folder other in the root. The photo stays inside the repository and is still shown.
         fs::create_directories(r / "other");
         std::ofstream(r / "other/a.png") << "lnk";
         fs::remove_all(r / ".kelvo/team");
         fs::create_directory_symlink("../other", r / ".kelvo/team");
       },
       "lnk"},
      {"the copy removed", [](const fs::path&, const fs::path& copy) { fs::remove(copy); }, "one"},
      {"the copy rewritten", [](const fs::path&, const fs::path& copy) { std::ofstream(copy) << "bad"; }, "one"},
      {"the root moved away for another",
       [&](const fs::path& r, const fs::path&) {
         // The path stays the same but now leads to another folder. kelvo.toml has to be copied
         // over, or the new root would have no team.
         fs::rename(r, r.string() + "-old");
         fs::create_directories(r / ".kelvo/team");
         fs::copy_file(r.string() + "-old/kelvo.toml", r / "kelvo.toml");
         std::ofstream(r / photo) << "new";
       },
       "new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reassigns the fixture's members so that board() and write_toml() work on this case's
    // project, untouched by earlier cases.
    project = add_project("photos-" + std::to_string(n++));
    pid = text_of(project, "id");
    root = text_of(project, "root_path");
    const fs::path r(root);
    fs::create_directories(r / ".kelvo/team");
    std::ofstream(r / photo) << "one";
    // Older than any change the stamps would doubt.
    fs::last_write_time(r / photo, fs::last_write_time(r / photo) - std::chrono::hours(1));
    write_toml("[[team.members]]\nid = \"zoe\"\nname = \"Zoe\"\nrole = \"designer\"\nphoto = \"" + photo + "\"\n");
    // The first read copies, the next ones find the copy held by its
    // stamps.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(mate(board(), "Zoe").at("avatar").is_null());
    const fs::path copy = core->data_dir() / "uploads" / ("team-" + pid) / "zoe.png";
    // Makes sure the copy holds the old bytes before the change, so that a later match comes from
    // the change.
    ASSERT_EQ(api->get("/api/v1/uploads/team-" + pid + "/zoe.png").body, "one");

    c.change(r, copy);
    // A single read, with no polling: the change must show at once.
    const auto avatar = mate(board(), "Zoe").at("avatar");
    if (!c.shown) {
      EXPECT_TRUE(avatar.is_null());
      continue;
    }
    // The avatar's path is the same as before the change; only the bytes served under it tell the
    // versions apart.
    EXPECT_EQ(avatar, json::value(copy.string()));
    auto served = api->get("/api/v1/uploads/team-" + pid + "/zoe.png");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, *c.shown);
  }
}

}  // namespace
}  // namespace kelvo::e2e
