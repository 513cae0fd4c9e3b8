// A failure of the core's own storage is answered 500 and logged once; a
// caller's mistake is still the caller's 400.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sstream>
#include <string>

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
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("content-type").value_or(""), "application/problem+json");
  EXPECT_EQ(failed.body,
            R"({"type":"https://kelvo.invalid/problems/internal","title":"Internal error","status":500,"detail":null})");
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

}  // namespace
}  // namespace kelvo::e2e
