// Adding, changing and removing one teammate through POST
// /projects/{id}/teammates, PATCH and DELETE /teammates/{id}: the answers,
// the refusals and what kelvo.toml holds, through the built program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/support/fixture.h"
#include "testing/support/eventually.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The tests change a team one member at a time and compare the answers with the text of
// kelvo.toml, which a refusal must leave exactly as it was. The project starts with a [project]
// table alone, so there is no team until save() puts one in; after that, members are addressed by
// the ids that the board or an earlier answer gave. write_db() goes round the API to put a card
// into the state a test needs, and the core's own dispatch carries on from there.
const std::string kTeammatesHead = "[project]\nname = \"demo\"\n";

class HttpTeammatesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto project = add_project("repo", {{"README.md", "hi\n"}, {"kelvo.toml", kTeammatesHead}});
    pid = text_of(project, "id");
    root = text_of(project, "root_path");
  }

  // Takes the members as the text of a JSON array. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void save(const std::string& members) {
    auto r = api->put("/api/v1/projects/" + pid + "/team-config", R"({"members":)" + members + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Reply add(const std::string& body, const std::string& project = "") {
    return api->post("/api/v1/projects/" + (project.empty() ? pid : project) + "/teammates", body);
  }
  Reply change(const std::string& id, const std::string& body) { return api->patch("/api/v1/teammates/" + id, body); }
  Reply remove(const std::string& id) { return api->send("DELETE", "/api/v1/teammates/" + id); }

  // The id of the teammate on the board named `name`.
  std::string id_of(const std::string& name) {
    auto r = api->get("/api/v1/projects/" + pid + "/board");
    EXPECT_EQ(r.status, 200) << r.body;
    // The check above has already failed the test; returning here avoids reading teammates out of
    // an error body.
    if (r.status != 200) return "";
    // Held in a variable so that the array stays alive while the loop refers into it.
    const json::value b = r.json();
    for (const auto& t : b.at("teammates").as_array())
      if (text_of(t, "name") == name) return text_of(t, "id");
    ADD_FAILURE() << "no teammate " << name;
    return "";
  }

  // Runs `sql` on the core's database from a second connection.
  void write_db(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &db), SQLITE_OK);
    // The core has the same database open and may be writing; this waits up to 30 seconds for its
    // lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 30000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::string toml() { return read_file(fs::path(root) / "kelvo.toml"); }

  std::string pid, root;
};

TEST_F(HttpTeammatesTest, AddingAndChangingATeammate) {
  save(R"([{"name":"Ada","role":"lead"}])");

  // No name: the pool's first name no entry uses; a given one is trimmed.
  auto ben = add(R"({"role":"developer"})");
  ASSERT_EQ(ben.status, 200) << ben.body;
  EXPECT_EQ(text_of(ben.json(), "name"), "Ben");
  EXPECT_EQ(text_of(ben.json(), "role"), "developer");
  auto ann = add(R"({"role":"tester","name":"  Ann  "})");
  ASSERT_EQ(ann.status, 200) << ann.body;
  EXPECT_EQ(text_of(ann.json(), "name"), "Ann");
  for (const char* id : {"id = \"ada\"", "id = \"ben\"", "id = \"ann\""})
    EXPECT_NE(toml().find(id), std::string::npos) << id << "\n" << toml();

  const std::string id = text_of(ann.json(), "id");
  const std::string before = toml();
  // The notes are one character over the limit, as 24000 are accepted below. A name of spaces is
  // empty once trimmed, and a photo may not be just any path on the machine.
  const struct {
    std::string body, title;
  } refused[] = {
      {R"({"knowledge":")" + std::string(24001, 'k') + R"("})", "notes are too long"},
      {R"({"name":"  "})", "a teammate needs a name"},
      {R"({"avatar":"/etc/hostname"})", "the photo must be an uploaded file"},
  };
  for (const auto& c : refused) {
    auto r = change(id, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.title(), c.title);
    EXPECT_EQ(toml(), before) << c.title;
  }
  // Even a change that changes nothing needs an existing teammate.
  EXPECT_EQ(change("01ARZ3NDEKTSV4RRFFQ69G5FAV", "{}").status, 404);

  auto noted = change(id, R"({"knowledge":")" + std::string(24000, 'k') + R"("})");
  ASSERT_EQ(noted.status, 200) << noted.body.substr(0, 300);
  EXPECT_EQ(text_of(noted.json(), "knowledge"), std::string(24000, 'k'));
  // Notes come back in the answer but aren't kept in kelvo.toml, so the file doesn't change.
  EXPECT_EQ(toml(), before);

  auto renamed = change(id, R"({"name":" Anna ","strengths":"flaky tests"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body.substr(0, 300);
  // The id was made from the first name but doesn't follow a rename, so what refers to the
  // teammate still holds.
  EXPECT_EQ(text_of(renamed.json(), "id"), id);
  EXPECT_EQ(text_of(renamed.json(), "name"), "Anna");
  EXPECT_EQ(text_of(renamed.json(), "strengths"), "flaky tests");
  EXPECT_NE(toml().find("name = \"Anna\""), std::string::npos) << toml();
}

// An uploaded photo that cannot be copied into the repository fails the
// save with the reason; nothing is written, neither here nor where the
// link leads.
TEST_F(HttpTeammatesTest, APhotoThatCannotBeCopiedFailsTheChange) {
  save(R"([{"name":"Ada","role":"lead"}])");
  auto upload = api->send("POST", "/api/v1/uploads?name=me.png", std::string("png"),
                          {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string photo = text_of(upload.json(), "path");
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  // The photo would go to .kelvo/team inside the repository; with .kelvo a link, that path ends up
  // outside it.
  fs::create_symlink(outside, fs::path(root) / ".kelvo");
  const std::string before = toml();

  auto r = change(id_of("Ada"), json::serialize(json::object{{"avatar", photo}}));
  EXPECT_EQ(r.status, 400) << r.body;
  // The file is named after the teammate's id, with the ending of the upload: Ada's me.png would
  // become ada.png.
  EXPECT_EQ(r.title(), ".kelvo/team/ada.png leads outside the repository");
  EXPECT_EQ(toml(), before);
  // Not even the team folder may be created behind the link.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(HttpTeammatesTest, RemovingATeammate) {
  // No team yet: nothing to add to.
  auto none = add(R"({"role":"developer"})");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(none.title(), "set up the project's team first");
  EXPECT_EQ(toml(), kTeammatesHead);

  save(R"([{"name":"Zoë","role":"lead"},{"name":"Max","role":"developer"}])");
  const std::string max = id_of("Max");
  // The card is written straight into the database as active and assigned to Max, which is the
  // state that blocks his removal.
  write_db("INSERT INTO card(id, owner_ref, project_id, number, title, status, position, assignee, created_by, "
           "created_at, updated_at) VALUES ('01CARD1', '', '" + pid + "', 1, 't', 'active', 1, '" + max +
           "', 'you', 0, 0)");
  const std::string before = toml();
  auto working = remove(max);
  EXPECT_EQ(working.status, 400) << working.body;
  EXPECT_EQ(working.title(), "Max is working on a card; move it back to Ready or approve it first");
  EXPECT_EQ(toml(), before);

  // Back in Ready the card no longer holds him, though it is still assigned to him.
  write_db("UPDATE card SET status = 'ready' WHERE id = '01CARD1'");
  auto removed = remove(max);
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(toml().find("Max"), std::string::npos) << toml();
  EXPECT_EQ(remove(max).status, 404);

  // The removal sent the card, Ready and no one's now, to a dispatch pass,
  // which hands it to Zoë: she works on it (and may not be removed) until
  // her turn hands it in for review. Only then is she free to go.
  auto card_status = [&] { return read_db("SELECT status FROM card WHERE id = '01CARD1'"); };
  // Waiting for both states to pass matters: while Zoë has the card active, her removal would be
  // refused for that reason and not because she is the last one.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string status = card_status();
    return status != "ready" && status != "active";
  })) << card_status();
  auto last = remove(id_of("Zoë"));
  EXPECT_EQ(last.status, 400) << last.body;
  EXPECT_EQ(last.title(), "a team needs at least one teammate");
  EXPECT_NE(toml().find("Zoë"), std::string::npos);
}

TEST_F(HttpTeammatesTest, TwoConcurrentAdditionsGiveTwoMembers) {
  save(R"([{"name":"Ada","role":"lead"}])");
  // Each thread fills only its own reply, and both are read after the joins, so no lock is needed.
  Reply first, second;
  // Each thread takes its own client from the core instead of sharing the fixture's.
  std::thread a([&] { first = core->http().post("/api/v1/projects/" + pid + "/teammates", R"({"role":"developer"})"); });
  std::thread b([&] { second = core->http().post("/api/v1/projects/" + pid + "/teammates", R"({"role":"tester"})"); });
  a.join();
  b.join();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // Neither request gives a name, so both take the first free one from the pool. Choosing it and
  // writing the file must happen as one step: otherwise both could pick Ben, or the later write
  // could drop the other's entry. Whichever comes first is Ben and the next is Cleo, so the ids
  // below hold in either order.
  EXPECT_NE(text_of(first.json(), "name"), text_of(second.json(), "name"));
  const std::string text = toml();
  for (const char* id : {"id = \"ada\"", "id = \"ben\"", "id = \"cleo\""})
    EXPECT_NE(text.find(id), std::string::npos) << id << "\n" << text;
}

}  // namespace
}  // namespace kelvo::e2e
