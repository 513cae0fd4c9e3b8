// A failure of the core's own storage is logged once and answered with its
// cause when known (the database locked by another program: 503; a full
// disk: 507), else 500; a caller's mistake is still the caller's 400.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

// The lines of the core's log written at error level.
int error_lines(const std::string& log) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" ERROR ") != std::string::npos;
  return n;
}

class HttpStorageFailureTest : public CoreTest {};

TEST_F(HttpStorageFailureTest, AStoreThatRefusesWritesIsTheCoresFailureNotTheCallers) {
  const std::string id = text_of(add_project(), "id");
  const std::string target = "/api/v1/projects/" + id;
  const int before = error_lines(core->log());

  // Another program holds the database's write lock, so the core cannot
  // write (it gives up after its busy timeout).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

  auto failed = api->patch(target, R"({"name":"Renamed"})");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.header("content-type").value_or(""), "application/problem+json");
  EXPECT_EQ(failed.body,
            R"({"type":"https://kelvo.invalid/problems/database-locked",)"
            R"("title":"the database is locked by another program","status":503,"detail":null})");
  ASSERT_TRUE(eventually([&] { return error_lines(core->log()) > before; }));
  const std::string log = core->log();
  EXPECT_EQ(error_lines(log), before + 1);
  EXPECT_NE(log.find("internal error"), std::string::npos);
  EXPECT_NE(log.find("database is locked"), std::string::npos);

  // A mistake of the caller is answered as before, and logs nothing.
  auto mistake = api->patch(target, R"({"name":"   "})");
  EXPECT_EQ(mistake.status, 400);
  EXPECT_EQ(mistake.title(), "a project needs a name");

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto renamed = api->patch(target, R"({"name":"Renamed"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(error_lines(core->log()), before + 1);
}

// A core whose data folder is a small file system of its own, which the test
// fills. Mounting needs root (as the suite runs in CI); elsewhere the test
// is skipped.
class HttpFullDiskTest : public CoreTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data);
    if (::mount("kelvo-test", data.c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "no file system of its own for the data folder: " << std::strerror(errno);
    }
    mounted = true;
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }
  // Writes a file until the disk takes nothing more.
  void fill() {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  const std::filesystem::path data = tmp / "data";
  const std::filesystem::path filler = tmp / "data" / "filler";
  bool mounted = false;
};

// Every write the disk refuses is answered with that cause; nothing answered
// before it is lost, and once there is room again the same writes work.
TEST_F(HttpFullDiskTest, AWriteToAFullDiskSaysSoAndLosesNothingAnsweredBefore) {
  const std::string id = text_of(add_project(), "id");
  const std::string project = "/api/v1/projects/" + id;
  ASSERT_EQ(api->patch(project, R"({"name":"Answered"})").status, 200);
  auto card = api->post(project + "/cards", R"({"title":"Kept"})");
  ASSERT_EQ(card.status, 200) << card.body;
  const std::string settings = api->get("/api/v1/settings").body;
  fill();

  struct Write {
    std::string method, target, body, type = "application/json";
  };
  const std::vector<Write> writes{
      {"PATCH", project, R"({"name":"Refused"})"},
      {"POST", project + "/cards", R"({"title":")" + std::string(200000, 'a') + R"("})"},
      {"PUT", "/api/v1/settings", settings},
      {"POST", "/api/v1/uploads?name=notes.md", std::string(100000, 'b'), "application/octet-stream"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    auto refused = api->send(w.method, w.target, w.body, {{"Content-Type", w.type}});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.body,
              R"({"type":"https://kelvo.invalid/problems/disk-full",)"
              R"("title":"the disk holding the data folder is full","status":507,"detail":null})");
  }

  std::filesystem::remove(filler);
  EXPECT_EQ(api->patch(project, R"({"name":"Renamed"})").status, 200);
  // What was answered before the disk filled, and after it had room again,
  // is what the next core finds.
  core->stop();
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  auto projects = api->get("/api/v1/projects");
  ASSERT_EQ(projects.status, 200) << projects.body;
  const boost::json::value listed = projects.json();
  ASSERT_EQ(listed.as_array().size(), 1u) << projects.body;
  EXPECT_EQ(text_of(listed.as_array()[0], "name"), "Renamed");
  auto board = api->get(project + "/board");
  ASSERT_EQ(board.status, 200) << board.body;
  const boost::json::value read = board.json();
  const auto& cards = read.at("cards").as_array();
  ASSERT_EQ(cards.size(), 1u) << board.body;
  EXPECT_EQ(text_of(cards[0], "title"), "Kept");
}

}  // namespace
}  // namespace kelvo::e2e
