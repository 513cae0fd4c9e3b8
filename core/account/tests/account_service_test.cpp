/*
 * Checks the account service through the state it keeps: the account row, the stored secret, the
 * cached access token and the pending browser logins. The fixture gives each test a fresh folder,
 * database and runtime; make() builds services over them, so a service finds what the test put
 * there before. run() drives a coroutine to its end. No server ever answers, so code exchanges end
 * in errors whose text is compared.
 */
#include "core/account/account_service.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <limits>

#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "testing/support/temp_dir.h"

namespace kelvo::account {
namespace {

using kelvo::testing::TempDir;

// The 7 skips "&state=" itself. If no "&" follows, find gives npos and substr runs to the end. The
// URL must hold the parameter: npos + 7 would wrap to 6.
std::string state_of(const std::string& url) {
  const auto at = url.find("&state=") + 7;
  return url.substr(at, url.find('&', at) - at);
}

class AccountServiceTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a variable left by the shell or an earlier
  // test (the first one leaves KELVO_ACCOUNT_URL set) would steer this one.
  void SetUp() override {
    ::unsetenv("KELVO_ACCOUNT_URL");
    ::unsetenv("KELVO_KEYSTORE");
  }

  // A service whose account server accepts no request.
  std::shared_ptr<AccountService> make(const std::string& url = "") {
    AccountOptions o{url, "cli", false};
    return AccountService::make(o, db, KeyStore::make("account:h", dir.path(), false), "h", nullptr, &rt).value();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::block_on(rt, std::move(task));
  }

  // The order matters: db opens a file inside dir. Destruction runs backwards, so the folder goes
  // last, after the runtime and the database.
  TempDir dir;
  db::Db db = db::Db::open(dir / "kelvo.db").value();
  runtime::Runtime rt;
};

TEST_F(AccountServiceTest, OptionsFollowTheEnvironment) {
  auto o = AccountOptions::from_env("desktop");
  EXPECT_EQ(o.server_url, kDefaultServer);
  EXPECT_EQ(o.device_kind, "desktop");
  EXPECT_FALSE(o.file_store);
  ::setenv("KELVO_ACCOUNT_URL", "", 1);
  EXPECT_EQ(AccountOptions::from_env("cli").server_url, "");
  // No credential store on this system: the file store either way.
  EXPECT_TRUE(KeyStore::make("account:h", "/d", false).file_backed);
}

TEST_F(AccountServiceTest, ARowOfTheSameServerRestoresTheSignIn) {
  EXPECT_FALSE(make("http://a.test")->signed_in());
  {
    auto conn = db.lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO account(id, user_id, email, owner_ref, server_url, device_id, plan) "
        "VALUES (1, 'u1', 'a@example.com', 'user:u1', 'http://a.test', 'dev1', 'pro')"));
  }
  // Trailing slashes do not make another server: both spellings match the row, and status()
  // reports the one without them.
  for (const char* url : {"http://a.test", "http://a.test//"}) {
    auto s = make(url)->status();
    EXPECT_TRUE(s.signed_in) << url;
    ASSERT_TRUE(s.user);
    EXPECT_EQ(s.user->id, "u1");
    EXPECT_EQ(s.user->display_name, std::nullopt);
    EXPECT_EQ(s.plan, "pro");
    EXPECT_EQ(s.account_server, "http://a.test");
  }
  EXPECT_FALSE(make("http://b.test")->signed_in());
}

TEST_F(AccountServiceTest, CachedTokenLifetimes) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    bool usable;
  };
  // A token needs more than 60 seconds left: 61 is served, 60 is already stale. One without a
  // lifetime is usable, and the largest value must not wrap round into the past. The stale cases
  // follow usable ones, so an earlier token must not be served in their place.
  const Case cases[] = {{3600, true}, {61, true}, {60, false}, {30, false}, {std::nullopt, true},
                        {std::numeric_limits<std::uint64_t>::max(), true}};
  auto svc = make();
  for (const auto& c : cases) {
    svc->remember_access(TokenResponse{"A", std::nullopt, c.expires_in});
    auto token = run(svc->access_token());
    if (c.usable) {
      EXPECT_EQ(token.value(), "A");
    } else {
      // Stale: a refresh is needed, and nothing is stored to refresh with.
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), "not signed in");
    }
  }
}

TEST_F(AccountServiceTest, StoredSecretAndItsDamage) {
  auto svc = make();
  EXPECT_EQ(svc->stored(), std::nullopt);
  ASSERT_TRUE(svc->store("kelvo-cli", "R"));
  EXPECT_EQ(kelvo::testing::read_file(dir / "account.secret"), R"({"client_id":"kelvo-cli","refresh_token":"R"})");
  EXPECT_EQ(svc->stored()->refresh_token, "R");
  // Text that does not read as a StoredSecret, such as an object without the required keys, counts
  // as nothing stored and not as a failure.
  for (const char* text : {"{}", "not json", ""}) {
    dir.write("account.secret", text);
    EXPECT_EQ(svc->stored(), std::nullopt) << text;
  }
}

TEST_F(AccountServiceTest, ErrorsKeepTheirChainAndSignOutKeepsThem) {
  auto svc = make();
  auto url = svc->start_browser_login(5);
  ASSERT_TRUE(url);
  svc->set_error(Error("HTTP 500").context("registering device"));
  // Clearing ends the sign-in only: the error set just before and the login started above both
  // outlast it.
  ASSERT_TRUE(svc->clear_local());
  auto s = svc->status();
  EXPECT_EQ(s.last_error, "registering device: HTTP 500");
  EXPECT_TRUE(s.login_pending);
  EXPECT_FALSE(s.signed_in);
}

TEST_F(AccountServiceTest, CallbackQueries) {
  auto svc = make();
  auto url = svc->start_browser_login(5).value();
  const std::string state = state_of(url);
  ASSERT_EQ(state.size(), 64u);
  // 43 characters are the 32 bytes of a SHA-256 digest in base64url without padding. The "=" in
  // the searched text keeps it from matching code_challenge_method.
  const auto challenge_at = url.find("&code_challenge=") + 16;
  EXPECT_EQ(url.find('&', challenge_at) - challenge_at, 43u);

  struct Case {
    std::optional<std::string> code, state, error;
    std::string message;
  };
  const std::string invalid = "This sign-in link is invalid or expired. Start again from Kelvo.";
  // An error parameter wins over a valid code and state, and its text enters the message
  // unescaped.
  const Case cases[] = {
      {"c", state, "<x&y>", "Sign-in was cancelled (<x&y>)."},
      {std::nullopt, state, std::nullopt, "Missing sign-in parameters."},
      {"c", std::nullopt, std::nullopt, "Missing sign-in parameters."},
      {"c", "bogus", std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    auto out = run(svc->finish_browser_login(c.code, c.state, c.error));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The cancellation and the bogus state left the real one pending: it is
  // used now (the unusable server fails the exchange), then never again.
  auto second = svc->start_browser_login(5).value();
  auto used = run(svc->finish_browser_login("c", state, std::nullopt));
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().cause(), "invalid account server URL ``");
  EXPECT_TRUE(svc->status().login_pending);  // the second is still pending
  EXPECT_EQ(run(svc->finish_browser_login("c", state, std::nullopt)).error().message(), invalid);
  EXPECT_TRUE(svc->status().login_pending);
  // This exchange fails too, yet it uses up the second state, so no login stays pending.
  EXPECT_FALSE(run(svc->finish_browser_login("c", state_of(second), std::nullopt)));
  EXPECT_FALSE(svc->status().login_pending);
}

TEST_F(AccountServiceTest, DeviceNames) {
  struct Case {
    const char* kelvo;
    const char* computer;
    std::string name;
  };
  // Longer than the 100 characters a name keeps. The table holds only its c_str() pointer, so the
  // string must outlive the loop.
  const std::string long_name(150, 'n');
  const Case cases[] = {
      {" box ", "pc", "box"},
      {"   ", "pc", "pc"},
      {long_name.c_str(), nullptr, std::string(100, 'n')},
      {"\xc3\xa9t\xc3\xa9", nullptr, "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ::setenv("KELVO_DEVICE_NAME", c.kelvo, 1);
    if (c.computer) {
      ::setenv("COMPUTERNAME", c.computer, 1);
    } else {
      ::unsetenv("COMPUTERNAME");
    }
    EXPECT_EQ(run(device_name()), c.name) << c.kelvo;
  }
  ::unsetenv("KELVO_DEVICE_NAME");
  ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace kelvo::account
