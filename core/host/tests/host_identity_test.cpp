/*
 * Runs load_or_create against a real database file: first on an empty one, then after reopening it
 * with a changed kind, then with another kind. The id and creation time must survive each step
 * checked for them, while the stored kind follows the argument.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/host/host_identity.h"
#include "testing/support/temp_dir.h"

namespace kelvo::host {
namespace {

using kelvo::testing::TempDir;

std::string stored(const db::Db& db, const char* sql) {
  auto conn = db.lock();
  // The first value() unwraps the query's result, the second the row, so a missing row throws
  // instead of comparing as empty text.
  return conn->query_row(sql, {}, [](const db::Row& r) { return r.text(0); }).value().value();
}

TEST(HostIdentityTest, MadeOnceThenKeptWithTheGivenKind) {
  TempDir dir;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string id, created;
  {
    // The block closes the database, so the later open has to find the identity in the file.
    auto db = db::Db::open(dir / "kelvo.db").value();
    auto first = HostIdentity::load_or_create(db, types::HostKind::local);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->id.size(), 26u);
    id = first->id;
    created = stored(db, "SELECT CAST(created_at AS TEXT) FROM host");
    EXPECT_GE(std::stoll(created), before);
    EXPECT_EQ(stored(db, "SELECT host_kind FROM host"), "local");
  }
  auto db = db::Db::open(dir / "kelvo.db").value();
  {
    // The scope releases the connection before load_or_create locks the database again.
    auto conn = db.lock();
    ASSERT_TRUE(conn->execute("UPDATE host SET host_kind = 'cloud'"));
  }
  auto again = HostIdentity::load_or_create(db, types::HostKind::local);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(again->kind, types::HostKind::local);
  EXPECT_EQ(stored(db, "SELECT host_kind FROM host"), "local");
  EXPECT_EQ(stored(db, "SELECT CAST(created_at AS TEXT) FROM host"), created);
  EXPECT_EQ(stored(db, "SELECT CAST(COUNT(*) AS TEXT) FROM host"), "1");

  auto self_hosted = HostIdentity::load_or_create(db, types::HostKind::self_hosted);
  EXPECT_EQ(stored(db, "SELECT host_kind FROM host"), "self_hosted");
}

}  // namespace
}  // namespace kelvo::host
