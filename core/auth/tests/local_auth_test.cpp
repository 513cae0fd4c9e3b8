#include "core/auth/local_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/auth/token.h"
#include "core/crypto/random.h"
#include "testing/support/temp_dir.h"

namespace kelvo::auth {
namespace {

namespace fs = std::filesystem;

using kelvo::testing::read_file;
using kelvo::testing::TempDir;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  LocalAuth::Clock fn() {
    return [this] { return now; };
  }
};

class LocalAuthTest : public ::testing::Test {
 protected:
  LocalAuthTest() {
    auto opened = db::Db::open(dir_.path() / "kelvo.db");
    EXPECT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
    auto made = LocalAuth::init(*db_, dir_.path() / "core.token", clock_.fn());
    EXPECT_TRUE(made) << made.error().message();
    auth_ = std::move(*made);
  }

  // The device_token row of `id`: name, token_hash, created_at, last_seen_at.
  std::optional<std::vector<std::string>> row(const std::string& id) {
    auto conn = db_->lock();
    auto r = conn->query_row(
        "SELECT name, token_hash, created_at, ifnull(last_seen_at, -1) FROM device_token WHERE id = ?1", {id},
        [](const db::Row& row) -> Result<std::vector<std::string>> {
          return std::vector<std::string>{*row.text(0), *row.text(1), std::to_string(*row.int64(2)),
                                          std::to_string(*row.int64(3))};
        });
    return *r;
  }

  std::string redeem_new() {
    auto code = auth_->mint_otc();
    auto token = auth_->redeem_otc(*code, "browser");
    EXPECT_TRUE(token && *token);
    return **token;
  }

  TempDir dir_;
  FakeClock clock_;
  std::optional<db::Db> db_;
  std::shared_ptr<LocalAuth> auth_;
};

TEST_F(LocalAuthTest, MasterTokenIsWrittenPrivatelyAndRenewedEachStart) {
  const fs::path file = dir_.path() / "core.token";
  EXPECT_EQ(read_file(file), auth_->master_token());  // exactly 64 characters, no line end
  EXPECT_EQ(auth_->master_token().size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto next = LocalAuth::init(*db_, file);
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->master_token(), auth_->master_token());
  EXPECT_EQ(read_file(file), (*next)->master_token());
  // The earlier run's token means nothing to the new one.
  EXPECT_FALSE((*next)->verify(auth_->master_token()));
}

TEST_F(LocalAuthTest, InitFailsWhenTheTokenCannotBeWritten) {
  std::ofstream(dir_.path() / "not-a-folder") << "x";
  EXPECT_FALSE(LocalAuth::init(*db_, dir_.path() / "not-a-folder" / "core.token"));
}

TEST_F(LocalAuthTest, VerifyTellsTheMasterFromDevicesAndNothing) {
  auto local = auth_->verify(auth_->master_token());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_local());

  // One hexadecimal letter in the other case is another token.
  std::string changed = auth_->master_token();
  auto pos = changed.find_first_of("abcdef");
  ASSERT_NE(pos, std::string::npos);
  changed[pos] = static_cast<char>(changed[pos] - 'a' + 'A');
  EXPECT_FALSE(auth_->verify(changed));
  EXPECT_FALSE(auth_->verify(""));
  EXPECT_FALSE(auth_->verify(*crypto::random_token()));
}

TEST_F(LocalAuthTest, RedeemedCodeBecomesAStoredHashedDeviceToken) {
  auto code = auth_->mint_otc();
  ASSERT_TRUE(code);
  auto token = auth_->redeem_otc(*code, "browser");
  ASSERT_TRUE(token);
  ASSERT_TRUE(*token);
  EXPECT_EQ((*token)->size(), 64u);

  // Used once: a second redeem of the same code gives nothing.
  auto again = auth_->redeem_otc(*code, "browser");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto principal = auth_->verify(**token);
  ASSERT_TRUE(principal);
  ASSERT_NE(principal->device_id(), nullptr);
  auto r = row(*principal->device_id());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], "browser");
  EXPECT_EQ((*r)[1], token_hash(**token));
  // Seen now: last_seen_at is the time of the request.
  EXPECT_NE((*r)[3], "-1");
  EXPECT_GE(std::stoll((*r)[3]), std::stoll((*r)[2]));

  // The token itself is stored nowhere.
  auto conn = db_->lock();
  auto hits = conn->query("SELECT count(*) FROM device_token WHERE id = ?1 OR name = ?1 OR token_hash = ?1",
                          {**token}, [](const db::Row& row) { return row.int64(0); });
  EXPECT_EQ((*hits)[0], 0);
}

TEST_F(LocalAuthTest, CodesLiveSixtySecondsAndAreSpentByAnyAttempt) {
  auto a = auth_->mint_otc();
  auto b = auth_->mint_otc();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  clock_.now += std::chrono::seconds(59);
  auto ta = auth_->redeem_otc(*a, "browser");
  ASSERT_TRUE(ta && *ta);

  clock_.now += std::chrono::seconds(1);  // b was minted 60 seconds ago
  auto tb = auth_->redeem_otc(*b, "browser");
  ASSERT_TRUE(tb);
  EXPECT_FALSE(*tb);
  // The late attempt removed it too: not live even with the clock turned back.
  clock_.now -= std::chrono::seconds(30);
  EXPECT_FALSE(*auth_->redeem_otc(*b, "browser"));
  EXPECT_FALSE(*auth_->redeem_otc("never-minted", "browser"));
}

TEST_F(LocalAuthTest, MintingPurgesExpiredCodes) {
  auto old = auth_->mint_otc();
  clock_.now += std::chrono::seconds(61);
  ASSERT_TRUE(auth_->mint_otc());
  // Turned back inside old's lifetime, it would still be live had the
  // second mint not purged it.
  clock_.now -= std::chrono::seconds(60);
  EXPECT_FALSE(*auth_->redeem_otc(*old, "browser"));
}

TEST_F(LocalAuthTest, RevokedOrUnreadableDeviceTokensAreRefused) {
  std::string token = redeem_new();
  std::string other = redeem_new();
  ASSERT_TRUE(auth_->verify(token));
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("UPDATE device_token SET revoked_at = 1 WHERE token_hash = ?1", {token_hash(token)}));
  }
  EXPECT_FALSE(auth_->verify(token));
  EXPECT_TRUE(auth_->verify(other));
  EXPECT_TRUE(auth_->verify(auth_->master_token()));

  // A database that fails is a refusal, never an error.
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("ALTER TABLE device_token RENAME TO device_token_gone"));
  }
  EXPECT_FALSE(auth_->verify(other));
  auto code = auth_->mint_otc();
  auto failed = auth_->redeem_otc(*code, "browser");
  EXPECT_FALSE(failed);  // a database failure is an error here...
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("ALTER TABLE device_token_gone RENAME TO device_token"));
  }
  auto retried = auth_->redeem_otc(*code, "browser");
  ASSERT_TRUE(retried);
  EXPECT_FALSE(*retried);  // ...and the code is spent all the same
}

TEST_F(LocalAuthTest, HostAndOriginFollowTheBoundPort) {
  auth_->set_port(4747);
  EXPECT_TRUE(auth_->host_allowed("localhost:4747"));
  EXPECT_FALSE(auth_->host_allowed("localhost:4748"));
  EXPECT_TRUE(auth_->origin_allowed("http://127.0.0.1:4747"));
  EXPECT_FALSE(auth_->origin_allowed("http://127.0.0.1:4748"));
}

}  // namespace
}  // namespace kelvo::auth
