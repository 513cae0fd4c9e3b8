#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/account/account_service.h"
#include "testing/support/temp_dir.h"

namespace kelvo::account {
namespace {

using kelvo::testing::TempDir;

TEST(AccountServiceTest, OptionsAndStoreFollowTheEnvironment) {
  ::unsetenv("KELVO_ACCOUNT_URL");
  ::unsetenv("KELVO_KEYSTORE");
  auto o = AccountOptions::from_env("desktop");
  EXPECT_EQ(o.server_url, kDefaultServer);
  EXPECT_EQ(o.device_kind, "desktop");
  EXPECT_FALSE(o.file_store);
  EXPECT_FALSE(KeyStore::make("account:h", "/d", false).file_backed);
  EXPECT_TRUE(KeyStore::make("account:h", "/d", true).file_backed);

  ::setenv("KELVO_ACCOUNT_URL", "http://127.0.0.1:9", 1);
  ::setenv("KELVO_KEYSTORE", "file", 1);
  EXPECT_EQ(AccountOptions::from_env("cli").server_url, "http://127.0.0.1:9");
  auto store = KeyStore::make("account:h", "/d", false);
  EXPECT_TRUE(store.file_backed);
  EXPECT_EQ(store.file(), "/d/account.secret");
  ::unsetenv("KELVO_ACCOUNT_URL");
  ::unsetenv("KELVO_KEYSTORE");
}

TEST(AccountServiceTest, ReadsTheSignedInAccountIfAny) {
  TempDir dir;
  auto db = db::Db::open(dir / "kelvo.db").value();
  auto out = AccountService::make(AccountOptions::from_env("cli"), db, KeyStore::make("a", dir.path(), false), "h",
                                  nullptr);
  ASSERT_TRUE(out);
  EXPECT_FALSE((*out)->signed_in());
  {
    auto conn = db.lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO account(id, user_id, email, owner_ref) VALUES (1, 'u1', 'a@example.com', 'user:u1')"));
  }
  auto in = AccountService::make(AccountOptions::from_env("cli"), db, KeyStore::make("a", dir.path(), false), "h",
                                 nullptr);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->signed_in());
  EXPECT_EQ((*in)->account()->email, "a@example.com");
  EXPECT_EQ((*in)->account()->display_name, std::nullopt);
}

}  // namespace
}  // namespace kelvo::account
