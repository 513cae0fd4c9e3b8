/*
 * Checks that a core has no owner until its account table holds a user, and that the owner is then
 * built from that user's stored id.
 */
#include "core/api/owner.h"

#include <gtest/gtest.h>

#include "core/account/account_service.h"
#include "testing/support/temp_dir.h"

namespace kelvo::api {
namespace {

using kelvo::testing::TempDir;

std::shared_ptr<account::AccountService> service(db::Db db, const TempDir& dir) {
  return account::AccountService::make(account::AccountOptions::from_env("cli"), std::move(db),
                                       account::KeyStore::make("a", dir.path(), false), "h", nullptr)
      .value();
}

TEST(OwnerTest, IsTheSignedInUserOrNothing) {
  TempDir dir;
  auto db = db::Db::open(dir / "kelvo.db").value();
  app::AppState state{db};
  EXPECT_EQ(owner(state), "");
  state.account = service(db, dir);
  EXPECT_EQ(owner(state), "");

  {
    // The inner block gives the connection back before the next service is built on the same
    // database.
    auto conn = db.lock();
    // The id is taken exactly as stored, blanks included.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO account(id, user_id, email, owner_ref, server_url) VALUES (1, ' u 1', 'a@example.com', 'x', "
        "'https://account.kelvo.dev')"));
  }
  state.account = service(db, dir);
  // The blank after the colon belongs to the id: "user:" followed by " u 1" gives "user: u 1".
  EXPECT_EQ(owner(state), "user: u 1");
}

}  // namespace
}  // namespace kelvo::api
