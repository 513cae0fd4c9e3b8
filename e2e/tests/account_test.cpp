// The cloud account against the fake account server: browser and device
// sign-in, restarts, sign-out, TLS, companies and the usage upload.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include <thread>

#include "e2e/support/fake_account.h"
#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using kelvo::testing::eventually;

const std::string kInvalid = "This sign-in link is invalid or expired. Start again from Kelvo.";

// A SHA-256 digest has 32 bytes, or 256 bits. That gives 42 full six-bit characters and 4 bits
// left over, which become a 43rd. No `=` padding is added, so the result can be compared directly
// with a `code_challenge` taken from a URL.
std::string base64url_sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, n = 0;
  for (unsigned char c : d) {
    // `n` counts the low bits of `bits` not yet written out, and runs 0, 2, 4, 0 from byte to
    // byte. Bits already used are left in place: they shift out of the unsigned value, which is
    // well defined, and `& 63` hides them until then.
    bits = (bits << 8) | c;
    n += 8;
    while (n >= 6) out += a[(bits >> (n -= 6)) & 63];
  }
  // After 32 bytes `n` is 4, so the last four bits move up by two and the low end is filled with
  // zeros, as base64 asks.
  if (n > 0) out += a[(bits << (6 - n)) & 63];
  return out;
}

// The value of `key` in a query or form text, as sent.
std::string field(const std::string& query, const std::string& key) {
  // `<=` lets an empty query go round once, where `substr(0, 0)` is still valid. When no further
  // `&` is found, `end` is the size and `at` becomes size + 1, which ends the loop.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    // The `=` is part of the match, so `code` does not pick up `code_challenge=...`. In
    // `code=C&state=s`, asking for `state` skips the part at 0 to 6, then returns `s` from the
    // part at 7. The first of two equal keys wins, and percent escapes stay as they are, so a
    // value can be put straight into another query.
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    at = end + 1;
  }
  // A missing key and a key with an empty value give the same answer.
  return "";
}

// Runs `sql` on the database of a stopped core.
void exec_db(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // `ASSERT_EQ` returns from this helper alone, which is why it must be void. The calling test
  // runs on after a failure here.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // `EXPECT_EQ` rather than `ASSERT_EQ`, so that a failing statement still reaches the close
  // below. The error text is read while the handle is open.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::string body_of(const json::object& request) { return std::string(request.at("body").as_string()); }
std::string header_of(const json::object& request, const char* name) {
  // An absent header reads as an empty string, which lets a test check that a header was not sent
  // by comparing with "". A request without `headers` at all would throw instead.
  const auto* h = request.at("headers").as_object().if_contains(name);
  return h ? std::string(h->as_string()) : "";
}

// The answers of one successful sign-in: `expires_in` of its token.
std::string sign_in_script(int expires_in, const std::string& more = "") {
  // The first token answer serves the code exchange and the second a refresh. The second brings
  // access token B but no new refresh token, so R stays the one to revoke later. `more` is pasted
  // in just before the closing brace, so it has to begin with a comma.
  return R"({"POST /o/token/": [{"body": {"access_token": "A", "refresh_token": "R", "expires_in": )" +
         std::to_string(expires_in) + R"(}}, {"body": {"access_token": "B", "expires_in": 3600}}],
            "POST /v1/devices/register": [{"body": {"id": "dev1"}}],
            "GET /v1/me": [{"body": {"id": "u1", "email": "u1@example.com", "display_name": null, "plan": null}}],
            "POST /o/revoke_token/": [{"status": 200, "body": ""}])" +
         more + "}";
}

class AccountTest : public CoreTest {
 protected:
  // The order matters: `core_options()` hands `url` to the core as its account server, so the fake
  // has to be up and its address known before the base class sets up the core.
  void SetUp() override {
    // `script()` is virtual and called from here rather than from a constructor, where an override
    // in a derived fixture would not be reached yet.
    fake.emplace(tmp / "fake", script());
    url = fake->url();
    CoreTest::SetUp();
  }
  virtual std::string script() { return sign_in_script(3600); }

  CoreOptions core_options() override {
    // The fixture folder comes first in PATH, so its `xdg-open` is found before one installed on
    // the machine, and what it was given lands in `desktop.log`. `getenv` may return null, hence
    // the fallback path.
    const char* path = std::getenv("PATH");
    CoreOptions o;
    o.env = {{"KELVO_ACCOUNT_URL", url},
             {"PATH", (fs::path(KELVO_TEST_FIXTURES) / "fake-desktop").string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"FAKE_DESKTOP_LOG", (tmp / "desktop.log").string()},
             {"KELVO_DEVICE_NAME", "test box"}};
    // `url` and `extra_env` are read when a core is built. A test that changes them has to call
    // `restart()` before they count.
    for (auto& e : extra_env) o.env.push_back(e);
    return o;
  }

  void restart() {
    // The old core goes first. Assigning the new one directly would construct it while the old one
    // still ran on the same folder. The folder stays, so stored sign-ins outlive the restart, and
    // `api` is made anew because it was built from the old core.
    core.reset();
    core = std::make_unique<Core>(tmp.path(), core_options());
    api.emplace(core->http());
  }

  json::object status() { return api->get("/api/v1/auth/status").json().as_object(); }

  // Starts a browser sign-in; gives its authorization URL.
  std::string start_browser() {
    auto r = api->post_empty("/api/v1/auth/login/browser");
    // `EXPECT_EQ`, because the fatal `ASSERT_` macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.status, 200) << r.body;
    return text_of(r.json(), "url");
  }

  Reply callback(const std::string& query) { return api->get("/auth/callback?" + query); }

  // A whole browser sign-in; gives the callback page.
  Reply sign_in() {
    // This local `url` hides the member, which is the account server's address. The part after `?`
    // is cut out first, since `field` would otherwise take the address as part of the first key.
    auto url = start_browser();
    return callback("code=C&state=" + field(url.substr(url.find('?') + 1), "state"));
  }

  // Built in `SetUp`, since it needs `tmp` and the virtual `script()`.
  std::optional<FakeAccount> fake;
  // Kept apart from `fake->url()` so that a test can point the core at another address while the
  // fake keeps running.
  std::string url;
  EnvList extra_env;
};

// Two browser sign-ins are open at once here. The first link is the one completed, which shows
// that starting the second did not cancel it, and the second is what keeps `login_pending` true at
// the end of the sign-in.
TEST_F(AccountTest, BrowserSignInRestartsAndSignOut) {
  const std::string port = std::to_string(core->port());
  auto r = api->post_empty("/api/v1/auth/login/browser");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("opened"), false);
  const std::string first = text_of(r.json(), "url");
  const std::string prefix = url + "/o/authorize/?response_type=code&client_id=kelvo-core&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                             port + "%2Fauth%2Fcallback&scope=account&state=";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_TRUE(first.ends_with("&code_challenge_method=S256")) << first;
  const std::string query = first.substr(first.find('?') + 1);
  const std::string challenge = field(query, "code_challenge");
  // 256 bits at six bits a character, rounded up, are 43 characters.
  EXPECT_EQ(challenge.size(), 43u);

  // Asked to open it: the opener gets the URL alone.
  auto opened = api->post("/api/v1/auth/login/browser", R"({"open_browser":true})");
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(opened.json().at("opened"), true);
  // The opener is a program of its own, so its log may be written after the API has answered.
  ASSERT_TRUE(eventually([&] { return !read_file(tmp / "desktop.log").empty(); }));
  auto launched = json::parse(read_file(tmp / "desktop.log")).as_object();
  EXPECT_EQ(launched.at("prog"), "xdg-open");
  // Comparing the whole array also rules out any further argument beside the URL.
  EXPECT_EQ(launched.at("argv"), json::array{json::value(text_of(opened.json(), "url"))});

  auto bogus = callback("code=C&state=bogus");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_EQ(bogus.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(bogus.body.find("<p>" + kInvalid + "</p>"), std::string::npos) << bogus.body;
  // The error decodes to `<x&y>`. The page must show it escaped, or text from the query would
  // become markup.
  auto cancelled = callback("error=%3Cx%26y%3E");
  EXPECT_NE(cancelled.body.find("Sign-in was cancelled (&lt;x&amp;y&gt;)."), std::string::npos) << cancelled.body;
  // Starting two sign-ins and turning down two callbacks takes no call to the account server. The
  // count of requests further down relies on this empty start.
  EXPECT_TRUE(fake->requests().empty());

  // The state comes from the first link, although a later sign-in was started and two callbacks
  // failed since.
  const std::string good = "code=C&state=" + field(query, "state");
  {
    // Closed before the restarts below, which would wait for it.
    EventStream events(*core);
    // The event stream is already open at this point, so the event this callback causes cannot be
    // missed.
    auto page = callback(good);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<h1 style='font-size:22px'>Signed in to Kelvo</h1>"), std::string::npos) << page.body;
    auto seen = events.until("auth_changed");
    // `until` puts the matching envelope last, so `back()` is the `auth_changed` one, but it must
    // not be called on an empty result.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("data").at("signed_in"), true);
  }

  // The token, the registration and the account; the account loop's pass
  // (asking for consents three seconds after start) is not part of it.
  auto sent = fake->requests();
  std::erase_if(sent, [](const json::object& r) { return r.at("path") == "/v1/consents"; });
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at("path"), "/o/token/");
  const std::string form = body_of(sent[0]);
  // The verifier differs from run to run, so the expected form is built around the one received.
  // Its own correctness is checked by the hash below.
  const std::string verifier = field(form, "code_verifier");
  EXPECT_EQ(form, "grant_type=authorization_code&client_id=kelvo-core&code=C&code_verifier=" + verifier +
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fauth%2Fcallback");
  EXPECT_EQ(header_of(sent[0], "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header_of(sent[0], "authorization"), "");
  // Hashing the verifier sent now must give the challenge from the first link. This ties the token
  // request to that link and not to the second, still open one.
  EXPECT_EQ(base64url_sha256(verifier), challenge);
  EXPECT_EQ(sent[1].at("path"), "/v1/devices/register");
  EXPECT_EQ(header_of(sent[1], "authorization"), "Bearer A");
  EXPECT_EQ(header_of(sent[1], "user-agent"), "kelvo-core/0.2.4");
  // `host_id` and `arch` depend on the machine and the data folder, so they are asked of the core
  // itself.
  const std::string host_id = text_of(api->get("/api/v1/version").json(), "host_id");
  EXPECT_EQ(body_of(sent[1]), R"({"host_id":")" + host_id +
                                  R"(","name":"test box","kind":"cli","os":"linux","arch":")" +
                                  text_of(api->get("/api/v1/version").json(), "arch") + R"(","app_version":"0.2.4"})");
  EXPECT_EQ(sent[2].at("path"), "/v1/me");
  EXPECT_EQ(header_of(sent[2], "authorization"), "Bearer A");

  const fs::path secret = core->data_dir() / "account.secret";
  // Of the two tokens just received, the file holds the refresh token alone. Access token A is not
  // written there, which is why a restarted core has to refresh.
  EXPECT_EQ(read_file(secret), R"({"client_id":"kelvo-core","refresh_token":"R"})");
  EXPECT_EQ(kelvo::testing::file_mode(secret), 0600u);
  auto s = status();
  EXPECT_EQ(s.at("signed_in"), true);
  EXPECT_EQ(s.at("user"), json::parse(R"({"id":"u1","email":"u1@example.com","display_name":null})"));
  EXPECT_EQ(s.at("plan"), nullptr);
  EXPECT_EQ(s.at("login_pending"), true);  // the second browser sign-in is still open
  EXPECT_EQ(text_of(s, "account_server"), url);
  // The same link again.
  EXPECT_NE(callback(good).body.find(kInvalid), std::string::npos);

  restart();
  EXPECT_EQ(status().at("signed_in"), true);
  const std::string kept = url;
  // A stored sign-in belongs to the server it was made with. Under another address it has to be
  // passed over, so that its token is not sent there.
  url = "http://127.0.0.1:1/other";
  restart();
  EXPECT_EQ(status().at("signed_in"), false);
  EXPECT_NE(core->log().find("account server changed; previous sign-in ignored"), std::string::npos) << core->log();

  // Back at the first address the sign-in counts again: it was ignored under the other one, not
  // deleted.
  url = kept;
  restart();
  ASSERT_EQ(status().at("signed_in"), true);
  auto out = api->post_empty("/api/v1/auth/logout");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json().at("signed_in"), false);
  auto revoked = fake->requests("POST", "/o/revoke_token/");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(body_of(revoked[0]), "client_id=kelvo-core&token=R");
  EXPECT_FALSE(fs::exists(secret));
  EXPECT_EQ(read_db("SELECT count(*) FROM account"), "0");
}

// A sign-in that fails after the token was stored leaves one state: signed
// out, the token revoked, no secret and no row, and nothing calls the
// account server with that token afterwards.
TEST_F(AccountTest, ASignInFailingAfterItsTokenLeavesNothingSignedIn) {
  // The first case below starts signed in, and the later ones start from the signed-out state the
  // case before left. A failing sign-in is thus tried from both.
  ASSERT_EQ(sign_in().status, 200);
  ASSERT_EQ(status().at("signed_in"), true);
  const std::string token = R"("POST /o/token/": [{"body": {"access_token": "A", "refresh_token": "R", "expires_in": 3600}}],
      "POST /o/revoke_token/": [{"status": 200, "body": ""}],
      "GET /v1/orgs": [{"body": {"orgs": [{"id": "o1", "name": "Acme"}], "new_url": "http://x/org/new/"}}])";
  const std::string registered = R"("POST /v1/devices/register": [{"body": {"id": "dev1"}}])";
  // `page` is how the paragraph on the failure page begins. The first two cases fail by status.
  // The third answers 200, but with a number where the account's `id` should be a string.
  const struct {
    std::string script, page;
  } cases[] = {
      {R"("POST /v1/devices/register": [{"status": 500, "body": {"title": "down"}}])", "registering device"},
      {registered + R"(, "GET /v1/me": [{"status": 500, "body": {"title": "down"}}])", "reading the account"},
      {registered + R"(, "GET /v1/me": [{"body": {"id": 5}}])", "reading the account"},
  };
  const fs::path secret = core->data_dir() / "account.secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    fake->script("{" + token + ", " + c.script + "}");
    // The fake's record of requests grows across the cases, so the check is for exactly one more
    // than before.
    const std::size_t revoked = fake->requests("POST", "/o/revoke_token/").size();
    auto page = sign_in();
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("<h1 style='font-size:22px'>Sign-in failed</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<p>" + c.page), std::string::npos) << page.body;
    EXPECT_EQ(status().at("signed_in"), false);
    EXPECT_FALSE(fs::exists(secret));
    EXPECT_EQ(read_db("SELECT count(*) FROM account"), "0");
    auto revokes = fake->requests("POST", "/o/revoke_token/");
    ASSERT_EQ(revokes.size(), revoked + 1);
    EXPECT_EQ(body_of(revokes.back()), "client_id=kelvo-core&token=R");

    // Listing companies would need a fresh access token if anything of the sign-in were left. An
    // unchanged count shows the core answered without trying R.
    const std::size_t tokens = fake->requests("POST", "/o/token/").size();
    auto orgs = api->get("/api/v1/account/orgs");
    EXPECT_EQ(orgs.status, 200);
    EXPECT_EQ(orgs.body, R"({"orgs":[],"new_url":")" + url + R"(/org/new/"})");
    EXPECT_EQ(fake->requests("POST", "/o/token/").size(), tokens);
  }
  // The script does offer a company, so a stray call would have had an answer to bring back. This
  // covers all the cases together.
  EXPECT_TRUE(fake->requests("GET", "/v1/orgs").empty());
}

class DeviceTest : public AccountTest {
 protected:
  // The token route answers `token` in turn, then repeats its last answer.
  static std::string device_script(const std::string& token) {
    // The first code lives 30 seconds and is polled each second, long enough to see it pending.
    // The second is for the expiry part of the test. `extra` must not show up in the core's
    // answer, which is compared as a whole.
    return R"({"POST /o/device-authorization/": [
                 {"body": {"device_code": "D", "user_code": "ABCD-EFGH", "verification_uri": "http://x/device",
                           "expires_in": 30, "interval": 1, "extra": 1}},
                 {"body": {"device_code": "D", "user_code": "X", "verification_uri": "http://x/device",
                           "expires_in": 1, "interval": 2}}],
               "POST /o/token/": [)" +
           token + "]}";
  }
  static constexpr const char* kPending = R"({"status": 400, "body": {"error": "authorization_pending"}})";
  std::string script() override { return device_script(kPending); }
};

TEST_F(DeviceTest, PendingThenRefusedThenExpired) {
  auto r = api->post_empty("/api/v1/auth/login/device");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"user_code":"ABCD-EFGH","verification_uri":"http://x/device","verification_uri_complete":null,"expires_in":30})");
  EXPECT_EQ(status().at("login_pending"), true);
  // Pending is answered until the script changes: still waiting after one.
  ASSERT_TRUE(eventually([&] { return !fake->requests("POST", "/o/token/").empty(); }));
  EXPECT_EQ(status().at("login_pending"), true);
  // A 400 that carries HTML has no OAuth error code to read. It ends the sign-in with
  // `unknown_error` instead of being taken for another "pending".
  fake->script(device_script(std::string(kPending) + R"(, {"status": 400, "type": "text/html", "body": "<p>no</p>"})"));
  ASSERT_TRUE(eventually([&] { return status().at("login_pending") == false; }));
  EXPECT_EQ(status().at("last_error"), "Sign-in was not completed: unknown_error");
  // The device flow names itself `kelvo-cli`, where the browser flow uses `kelvo-core`. The colons
  // of the grant type are sent as `%3A`.
  EXPECT_EQ(body_of(fake->requests("POST", "/o/token/")[0]),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=kelvo-cli&device_code=D");
  EXPECT_EQ(body_of(fake->requests("POST", "/o/device-authorization/")[0]), "client_id=kelvo-cli");

  // One second to live, polled every two: the code has expired by the first
  // poll however fast or slow the machine, and is never sent.
  const std::size_t before = fake->requests("POST", "/o/token/").size();
  ASSERT_EQ(api->post_empty("/api/v1/auth/login/device").status, 200);
  ASSERT_TRUE(eventually([&] { return status().at("login_pending") == false; }));
  EXPECT_EQ(status().at("last_error"), "The sign-in code expired. Run `kelvo login` again.");
  EXPECT_EQ(fake->requests("POST", "/o/token/").size(), before);

  // Nobody listening.
  fake->stop();
  auto down = api->post_empty("/api/v1/auth/login/device");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.title(), "Account server error");
  EXPECT_NE(text_of(down.json(), "detail").find("connection refused"), std::string::npos) << down.body;
}

TEST_F(AccountTest, TlsChecksTheCertificate) {
  auto authority = TestAuthority::make(tmp / "ca");
  // A second fake that speaks TLS. The fixture's own plain one keeps running but is not used here.
  FakeAccount secure(tmp / "secure", sign_in_script(3600), authority);
  const std::string port = std::to_string(secure.port());

  url = "https://localhost:" + port;
  extra_env = {{"SSL_CERT_FILE", authority.ca.string()}};
  restart();
  // The accepted case comes first: it shows that server and certificate work, so the refusals
  // below can be put down to the checks.
  auto page = sign_in();
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(status().at("signed_in"), true);

  struct Case {
    std::string url;
    EnvList env;
  };
  const Case refused[] = {
      {"https://127.0.0.1:" + port, {{"SSL_CERT_FILE", authority.ca.string()}}},  // name not in the certificate
      {"https://localhost:" + port, {}},                                          // authority not trusted
  };
  for (const auto& c : refused) {
    url = c.url;
    extra_env = c.env;
    restart();
    // The earlier sign-in left requests behind, so the count is compared with itself: a failed
    // handshake must end before any request is sent.
    const std::size_t served = secure.requests().size();
    // The device flow is used because starting it calls the account server at once and reports the
    // failure. Starting a browser sign-in only builds a URL.
    auto r = api->post_empty("/api/v1/auth/login/device");
    EXPECT_EQ(r.status, 502) << c.url;
    EXPECT_NE(text_of(r.json(), "detail").find("certificate verify failed"), std::string::npos) << r.body;
    EXPECT_EQ(secure.requests().size(), served);
  }
}

class OrgsTest : public AccountTest {
 protected:
  std::string script() override {
    // A lifetime of 30 seconds is so short that the core treats token A as stale from the start.
    // Token B from the refresh lasts 3600 seconds and needs no further one.
    return sign_in_script(30, R"(, "GET /v1/orgs": [{"body": {"orgs": [], "new_url": "http://x/org/new/"}}],
        "POST /v1/orgs/01HZY3K6Q8W2R5T7V9X1Z3B5D7/teams": [
          {"body": {"id": "t1", "name": "Core", "members": [], "extra": true}}])");
  }
};

TEST_F(OrgsTest, SignedOutSignedInAndBadIds) {
  auto out = api->get("/api/v1/account/orgs");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"orgs":[],"new_url":")" + url + R"(/org/new/"})");
  // One character short of the 26 a good id has. The other bad id decodes to `../usage`, which
  // would lead out of the companies' path if it were pasted into a request.
  const std::string short_id(25, 'A');
  for (const std::string& id : {short_id, std::string("..%2Fusage")}) {
    auto listed = api->get("/api/v1/account/orgs/" + id + "/teams");
    EXPECT_EQ(listed.status, 400) << id;
    EXPECT_EQ(listed.title(), "Invalid company id");
    auto shared = api->post("/api/v1/account/orgs/" + id + "/teams", R"({"name":"t","members":[]})");
    EXPECT_EQ(shared.status, 400) << id;
    EXPECT_EQ(shared.title(), "Invalid company id");
  }
  // Signed out, a good id calls no server and says what to do.
  const std::string good = "01HZY3K6Q8W2R5T7V9X1Z3B5D7";
  auto unlisted = api->get("/api/v1/account/orgs/" + good + "/teams");
  EXPECT_EQ(unlisted.status, 401) << unlisted.body;
  EXPECT_EQ(text_of(unlisted.json(), "detail"), "sign in first");
  auto unshared = api->post("/api/v1/account/orgs/" + good + "/teams", R"({"name":"t","members":[]})");
  EXPECT_EQ(unshared.status, 401) << unshared.body;
  EXPECT_EQ(text_of(unshared.json(), "detail"), "sign in first");
  EXPECT_TRUE(fake->requests().empty());

  // A token stale at once, and ten callers at the same moment: one refresh.
  ASSERT_EQ(sign_in().status, 200);
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // `i` is captured by value because the loop goes on changing it.
  std::vector<int> statuses(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] { statuses[i] = api->get("/api/v1/account/orgs").status; });
  }
  for (auto& t : callers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto tokens = fake->requests("POST", "/o/token/");
  // One for the code exchange and one refresh. If the callers did not share it, there could be up
  // to eleven.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(body_of(tokens[1]), "grant_type=refresh_token&client_id=kelvo-core&refresh_token=R");
  auto orgs = fake->requests("GET", "/v1/orgs");
  ASSERT_EQ(orgs.size(), 10u);
  // All ten waited for the refresh: none went out with the stale A.
  for (const auto& o : orgs) EXPECT_EQ(header_of(o, "authorization"), "Bearer B");

  // Sharing sends names and roles only, keys sorted; the answer fills in
  // what the server left out.
  auto shared = api->post("/api/v1/account/orgs/01HZY3K6Q8W2R5T7V9X1Z3B5D7/teams",
                          R"({"name":"Core","members":[{"name":"Ann","role":"dev","photo":"p.png",)"
                          R"("teammate_id":"m1","model":"m"}]})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body, R"({"id":"t1","name":"Core","description":"","members":[],"created_by":null})");
  auto sent = fake->requests("POST", "/v1/orgs/01HZY3K6Q8W2R5T7V9X1Z3B5D7/teams");
  ASSERT_EQ(sent.size(), 1u);
  // `photo` and `teammate_id` are dropped and `model` is kept. `agent` and `strengths`, which the
  // caller left out, go as null, and the missing description as an empty string.
  EXPECT_EQ(body_of(sent[0]),
            R"({"description":"","members":[{"agent":null,"model":"m","name":"Ann","role":"dev","strengths":null}],)"
            R"("name":"Core"})");
  EXPECT_EQ(header_of(sent[0], "content-type"), "application/json");
}

// Companies whose roles the account server names in words of its own.
class OrgRolesTest : public AccountTest {
 protected:
  std::string script() override {
    std::string orgs;
    // Four known roles and three that are not: a word of the server's own, a known one in another
    // case, and an empty one.
    for (const char* role : {"owner", "admin", "member", "viewer", "billing", "Owner", ""}) {
      if (!orgs.empty()) orgs += ",";
      orgs += std::string(R"({"id": "o-)") + role + R"(", "name": "N", "slug": "s", "role": ")" + role +
              R"(", "plan": "team", "org_teams": true, "url": "http://x/o/"})";
    }
    return sign_in_script(3600, R"(, "GET /v1/orgs": [{"body": {"orgs": [)" + orgs +
                                    R"(], "new_url": "http://x/org/new/"}}])");
  }
};

// Clients decide what to offer by the role: one the document does not name
// reaches them as the least powerful, never as the account server's word.
TEST_F(OrgRolesTest, ARoleOfAnotherWordIsShownAsTheLeastOne) {
  ASSERT_EQ(sign_in().status, 200);
  auto r = api->get("/api/v1/account/orgs");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value listed = r.json();
  std::vector<std::string> roles;
  for (const auto& org : listed.at("orgs").as_array()) roles.push_back(text_of(org, "role"));
  // The first "viewer" is the real one. The other three stand for `billing`, `Owner` and the empty
  // role, so the match is case-sensitive and no company is dropped for its role.
  EXPECT_EQ(roles, (std::vector<std::string>{"owner", "admin", "member", "viewer", "viewer", "viewer", "viewer"}));
  EXPECT_NE(core->log().find("unknown company role"), std::string::npos) << core->log();
}

class UsageTest : public AccountTest {
 protected:
  std::string script() override {
    return sign_in_script(3600, R"(, "GET /v1/consents": [{"body": [{"kind": "analytics", "granted": false}]}],
                                   "POST /v1/usage": [{"status": 200, "body": ""}])");
  }
};

TEST_F(UsageTest, RefreshSendsFinishedDaysOnce) {
  ASSERT_EQ(sign_in().status, 200);
  // Started again signed in, the account loop's first pass (three seconds
  // in) finds no consent, so it only records the day.
  core.reset();
  // The core that signed in may have recorded the day already. With the row gone, the one waited
  // for below can only come from the restarted core. `restart()` would leave no gap to do this
  // while no core runs.
  exec_db(tmp / "data" / "kelvo.db", "DELETE FROM kv WHERE key = 'usage_reported_day'");
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
  // Once the row is there, the loop's first pass has got as far as recording the day, so the
  // upload checked below is the refresh's.
  ASSERT_TRUE(eventually([&] { return !read_db("SELECT value_json FROM kv WHERE key = 'usage_reported_day'").empty(); }));
  const std::string today = read_db("SELECT strftime('%Y-%m-%d', 'now')");
  const std::string yesterday = read_db("SELECT strftime('%Y-%m-%d', 'now', '-1 day')");
  // Removed again, or the refresh would find today already reported and send nothing.
  write_db("DELETE FROM kv WHERE key = 'usage_reported_day'");
  // Yesterday is finished and its count of 2 is due. Today's 5 may still grow, so it has to stay
  // in the table.
  write_db("INSERT INTO usage_count(day, key, n) VALUES ('" + yesterday + "', 'board_sync', 2), ('" + today +
           "', 'board_sync', 5)");
  fake->script(sign_in_script(3600, R"(, "GET /v1/consents": [{"body": [{"kind": "analytics", "granted": true}]}],
                                        "POST /v1/usage": [{"status": 200, "body": ""}])"));

  auto r = api->post_empty("/api/v1/auth/refresh");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("signed_in"), true);
  auto uploads = fake->requests("POST", "/v1/usage");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(body_of(uploads[0]), R"({"counts":{"board_sync":2},"day":")" + yesterday + R"(","device_id":"dev1"})");
  // A restarted core keeps no access token: the refreshed one.
  EXPECT_EQ(header_of(uploads[0], "authorization"), "Bearer B");
  // Rows go once they were sent, so they cannot be counted twice. Today's row is left for a later
  // report.
  EXPECT_EQ(read_db("SELECT count(*) FROM usage_count WHERE day = '" + yesterday + "'"), "0");
  EXPECT_EQ(read_db("SELECT count(*) FROM usage_count WHERE day = '" + today + "'"), "1");
  // The column holds JSON, so the day is stored with its quotes.
  EXPECT_EQ(read_db("SELECT value_json FROM kv WHERE key = 'usage_reported_day'"), "\"" + today + "\"");

  // All requests are counted, not just uploads: with today recorded, a second refresh does not
  // even ask for the consents again.
  const std::size_t sent = fake->requests().size();
  ASSERT_EQ(api->post_empty("/api/v1/auth/refresh").status, 200);
  EXPECT_EQ(fake->requests().size(), sent);
}

}  // namespace
}  // namespace kelvo::e2e
