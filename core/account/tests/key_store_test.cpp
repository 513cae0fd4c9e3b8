#include "core/account/key_store.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>

#include "testing/support/temp_dir.h"

namespace kelvo::account {
namespace {

using kelvo::testing::TempDir;

// An in-memory credential store that can be told to fail.
class FakeCredentials : public CredentialStore {
 public:
  std::map<std::string, std::string> items;
  bool failing = false;
  bool remove_fails = false;

  Result<std::optional<std::string>> read(const std::string& account) override {
    if (failing) return Error("keychain locked");
    auto it = items.find(account);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(const std::string& account, const std::string& text) override {
    if (failing) return Error("keychain locked");
    items[account] = text;
    return ok();
  }
  Result<bool> remove(const std::string& account) override {
    if (failing || remove_fails) return Error("keychain locked");
    return items.erase(account) > 0;
  }
};

TEST(KeyStoreTest, FileStoreKeepsAPrivateTrimmedFile) {
  TempDir dir;
  auto store = KeyStore::make("account:h", dir.path(), false);
  ASSERT_TRUE(store.file_backed);
  EXPECT_EQ(store.file(), dir / "account.secret");
  EXPECT_EQ(store.get().value(), std::nullopt);
  ASSERT_TRUE(store.set("secret"));
  EXPECT_EQ(kelvo::testing::file_mode(store.file()), 0600u);
  EXPECT_EQ(store.get().value(), "secret");
  dir.write("account.secret", "secret\n");
  EXPECT_EQ(store.get().value(), "secret");
  dir.write("account.secret", "  \n");
  EXPECT_EQ(store.get().value(), "");
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  EXPECT_TRUE(store.clear());
  // A folder where the file belongs: reading and removing it fail.
  std::filesystem::create_directories(store.file() / "x");
  EXPECT_FALSE(store.get());
  EXPECT_FALSE(store.clear());
}

TEST(KeyStoreTest, OnlyTheExactWordSelectsTheFileStore) {
  TempDir dir;
  auto creds = std::make_shared<FakeCredentials>();
  for (const char* value : {"File", "file ", "FILE"}) {
    ::setenv("KELVO_KEYSTORE", value, 1);
    EXPECT_FALSE(KeyStore::with_credentials("a", dir.path(), false, creds).file_backed) << value;
  }
  ::setenv("KELVO_KEYSTORE", "file", 1);
  EXPECT_TRUE(KeyStore::with_credentials("a", dir.path(), false, creds).file_backed);
  ::unsetenv("KELVO_KEYSTORE");
  EXPECT_TRUE(KeyStore::with_credentials("a", dir.path(), true, creds).file_backed);
  EXPECT_FALSE(KeyStore::with_credentials("a", dir.path(), false, creds).file_backed);
}

TEST(KeyStoreTest, CredentialStoreWithItsFileFallback) {
  TempDir dir;
  auto creds = std::make_shared<FakeCredentials>();
  auto store = KeyStore::with_credentials("account:h", dir.path(), false, creds);
  // A working store leaves no file behind, even one from before.
  dir.write("account.secret", "old");
  ASSERT_TRUE(store.set("s1"));
  EXPECT_EQ(creds->items["account:h"], "s1");
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  EXPECT_EQ(store.get().value(), "s1");

  // A failing store: the private file takes the secret and is read back.
  creds->failing = true;
  ASSERT_TRUE(store.set("s2"));
  EXPECT_EQ(kelvo::testing::file_mode(store.file()), 0600u);
  EXPECT_EQ(store.get().value(), "s2");

  // No item: the file is read silently.
  creds->failing = false;
  creds->items.clear();
  EXPECT_EQ(store.get().value(), "s2");

  // Clearing: a missing item is fine; another failure is returned and
  // sign-out must not report success with the secret left.
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(std::filesystem::exists(store.file()));
  ASSERT_TRUE(store.set("s3"));
  creds->remove_fails = true;
  auto cleared = store.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "removing the credential-store item: keychain locked");
  EXPECT_EQ(creds->items["account:h"], "s3");
}

}  // namespace
}  // namespace kelvo::account
