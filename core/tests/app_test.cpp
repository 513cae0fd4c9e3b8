// The whole HTTP application, black-box: the built kelvo-core on a free
// port, driven by curl and by the npm `ws` WebSocket client.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <thread>
#include <boost/json/serialize.hpp>

#include "core-bin/tests/core_process.h"
#include "core/auth/token.h"
#include "core/db/db.h"
#include "core/server/tests/curl.h"
#include "core/server/tests/ws_client.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace kelvo {
namespace {

using corebin::testing::CoreProcess;
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using server::testing::curl;
using server::testing::CurlResult;
using server::testing::WsClient;

const char* kUnauthenticated =
    R"({"type":"https://kelvo.invalid/problems/unauthenticated","title":"Authentication required","status":401,)"
    R"("detail":"Open Kelvo from the desktop app or run `kelvo open`."})";

// GoogleTest builds a new fixture object for each test, so every test has its own core process,
// port, token and data directory and may log in or stop the core without touching another.
class AppTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is then read back. A failed ASSERT leaves only
  // this function, but GoogleTest skips the test body after a fatal failure in SetUp.
  void start(process::EnvPairs env = {}) {
    core_.emplace(rt_, std::vector<std::string>{"serve", "--data-dir", data_.string(), "--port", "0"},
                  std::move(env));
    port_ = core_->port();
    ASSERT_NE(port_, 0);
    // The fixture does not write this file; the running core provides it. The exact length also
    // rules out a trailing newline, which bearer() would carry into the header.
    token_ = read_file(data_ / "core.token");
    ASSERT_EQ(token_.size(), 64u);
  }
  void SetUp() override { start(); }

  std::string base() { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string bearer() { return "Authorization: Bearer " + token_; }

  CurlResult get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(base() + path);
    return curl(extra);
  }
  CurlResult with_token(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", bearer()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base() + path);
    return curl(args);
  }

  // A browser logged in through a one-time code: its session cookie value.
  std::string log_in_browser() {
    auto minted = with_token("POST", "/api/v1/auth/local/code");
    EXPECT_EQ(minted.status, 200);
    auto doc = boost::json::parse(minted.body).as_object();
    auto visit = curl({std::string(doc.at("url").as_string())});
    EXPECT_EQ(visit.status, 303);
    auto cookie = visit.header("set-cookie");
    return cookie.substr(std::string("kelvo_session=").size(), 64);
  }

  // The order of these members matters. `data_` is built from `tmp_`, and members are destroyed in
  // reverse, so the core goes first, while its directory and the runtime it was given still exist.
  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
  TempDir tmp_;
  std::filesystem::path data_ = tmp_ / "data";
  std::optional<CoreProcess> core_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(AppTest, HealthIsPublicAndEverythingElseNeedsAToken) {
  // The first round sends no header at all, the second a wrong token: a public route must ignore
  // bad credentials instead of refusing them.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"-H", "Authorization: Bearer nope"}}) {
    auto health = get("/api/v1/health", extra);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"ok":true})");
    EXPECT_EQ(health.header("content-type"), "application/json");
  }
  auto refused = get("/api/v1/version");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kUnauthenticated);
  EXPECT_EQ(refused.header("content-type"), "application/problem+json");
  EXPECT_FALSE(refused.has_header("www-authenticate"));

  auto version = with_token("GET", "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  auto v = boost::json::parse(version.body).as_object();
  EXPECT_EQ(v.at("version"), "0.2.4");
  EXPECT_EQ(v.at("api"), "v1");
  EXPECT_EQ(v.at("host_id").as_string().size(), 26u);
  EXPECT_EQ(v.at("host_kind"), "local");
  // The JSON object keeps its keys in the order they were parsed, so this comparison fixes the
  // order on the wire and fails on an added key too.
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "api", "host_id", "host_kind", "os", "arch"}));

  // HEAD answers GET's status and headers, without a body.
  auto head = curl({"-I", "-H", bearer(), base() + "/api/v1/version"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(version.body.size()));

  // The caller is checked before the method; then 405 with the methods.
  EXPECT_EQ(curl({"-X", "PUT", base() + "/api/v1/projects"}).status, 401);
  auto put = with_token("PUT", "/api/v1/projects");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET,HEAD,POST");
  EXPECT_TRUE(put.body.empty());
  // Health asks for no caller, so this reaches the method check without a token and gets 405, not
  // 401.
  auto del = curl({"-X", "DELETE", base() + "/api/v1/health"});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");

  // Literal segments win over captures: these reach their own handlers.
  EXPECT_NE(with_token("GET", "/api/v1/teams/suggest").body.find("missing field `goal`"), std::string::npos);
  // Only the workspace handler reads a CreateWorkspace body, and only the
  // pull-request creation a CreatePr body.
  auto workspace =
      with_token("POST", "/api/v1/projects/workspace", {"-H", "Content-Type: application/json", "--data", "{}"});
  EXPECT_EQ(workspace.status, 422);
  EXPECT_NE(workspace.body.find("missing field `name`"), std::string::npos) << workspace.body;
  EXPECT_EQ(with_token("PATCH", "/api/v1/projects/workspace").status, 405);
  // No session `x` was created, so the exact status is left open. A problem document shows that an
  // API handler took the GET, as an unmatched path would give the web page.
  auto status = with_token("GET", "/api/v1/sessions/x/pr");
  EXPECT_NE(status.status, 405);
  EXPECT_EQ(status.header("content-type"), "application/problem+json");
  // The body is judged before the session is looked up: `x` is unknown, yet the answer is a 422
  // that names the field of the wrong type.
  auto create = with_token("POST", "/api/v1/sessions/x/pr",
                           {"-H", "Content-Type: application/json", "--data", R"({"draft":"yes"})"});
  EXPECT_EQ(create.status, 422);
  EXPECT_NE(create.body.find("draft: invalid type"), std::string::npos) << create.body;
  // No cross-origin headers, whatever the origin.
  auto cors = get("/api/v1/health", {"-H", "Origin: http://localhost:" + std::to_string(port_)});
  // rfind(prefix, 0) can match at position 0 alone, which makes it a "starts with" test:
  // `access-control-allow-origin` would give 0 and fail here.
  for (const auto& [k, _] : cors.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << k;
}

TEST_F(AppTest, HostAndOriginGuardEveryRoad) {
  const std::string foreign_host = "Host: example.com:" + std::to_string(port_);
  for (const std::string path : {"/", "/api/v1/health", "/hooks/abc"}) {
    // The hook route takes POST only, so it is sent the matching method; the foreign host is then
    // the one thing wrong with the request.
    auto r = curl({"-X", path == "/hooks/abc" ? "POST" : "GET", "-H", foreign_host, base() + path});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body,
              R"({"type":"https://kelvo.invalid/problems/host-not-allowed","title":"Host not allowed","status":403,"detail":null})");
  }
  // HTTP/1.0 without a Host header is refused too.
  auto no_host = curl({"-0", "-H", "Host:", base() + "/api/v1/health"});
  // curl leaves out a header given with nothing after its colon, and `-0` selects HTTP/1.0, which
  // does not require Host.
  EXPECT_EQ(no_host.status, 403);

  auto origin = get("/api/v1/health", {"-H", "Origin: https://evil.example"});
  EXPECT_EQ(origin.status, 403);
  EXPECT_NE(origin.body.find("origin-not-allowed"), std::string::npos);
  EXPECT_EQ(get("/api/v1/health", {"-H", "Origin: http://localhost:" + std::to_string(port_)}).status, 200);
  EXPECT_EQ(get("/api/v1/health", {"-H", "Origin: kelvo://localhost"}).status, 200);

  const auto modules = server::testing::ws_client_modules();
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/ws/events";
  // The token is valid, so the 403 must come from the origin. The refusal is a plain HTTP answer
  // instead of an upgrade, which the client reports as `unexpected-response`.
  WsClient evil(modules, ws_url, {{"Origin", "https://evil.example"}, {"Authorization", "Bearer " + token_}});
  auto refused = evil.next();
  ASSERT_EQ(refused.at("ev"), "unexpected-response");
  EXPECT_EQ(refused.at("status"), 403);
  EXPECT_NE(std::string(refused.at("body").as_string()).find("origin-not-allowed"), std::string::npos);
  WsClient anonymous(modules, ws_url);
  auto unauth = anonymous.next();
  ASSERT_EQ(unauth.at("ev"), "unexpected-response");
  EXPECT_EQ(unauth.at("status"), 401);
}

// Follows one login: the core's token mints a code, the first visit trades it for a cookie, the
// second is refused, and the cookie's rights and stored row are then checked.
TEST_F(AppTest, BrowserLogsInOnceThroughTheLoginLink) {
  auto minted = with_token("POST", "/api/v1/auth/local/code");
  ASSERT_EQ(minted.status, 200);
  EXPECT_EQ(minted.header("content-type"), "application/json");
  auto doc = boost::json::parse(minted.body).as_object();
  std::string code(doc.at("code").as_string());
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(std::string(doc.at("url").as_string()),
            "http://localhost:" + std::to_string(port_) + "/auth/local?code=" + code);
  EXPECT_EQ(doc.at("expires_in_secs"), 60);

  auto first = curl({std::string(doc.at("url").as_string())});
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("location"), "/");
  std::string cookie = first.header("set-cookie");
  // An ASSERT, because the substr calls below rely on this length: the name with its `=` takes 14
  // characters and the value 64, so the attributes start at 14 + 64 = 78.
  ASSERT_EQ(cookie.size(), std::string("kelvo_session=").size() + 64 +
                               std::string("; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000").size());
  EXPECT_EQ(cookie.rfind("kelvo_session=", 0), 0u);
  EXPECT_EQ(cookie.substr(78), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
  std::string device = cookie.substr(14, 64);
  EXPECT_TRUE(first.body.empty());

  // The same link again, without any wait: the first visit has used the code up, and the text
  // given is the one for an expired link.
  auto second = curl({std::string(doc.at("url").as_string())});
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, "This login link has expired. Run `kelvo open` again.");
  EXPECT_EQ(second.header("content-type"), "text/plain; charset=utf-8");

  // The cookie is a device: it may read, not mint codes or stop the core.
  const std::string with_cookie = "Cookie: kelvo_session=" + device;
  EXPECT_EQ(get("/api/v1/version", {"-H", with_cookie}).status, 200);
  auto mint = curl({"-X", "POST", "-H", with_cookie, base() + "/api/v1/auth/local/code"});
  EXPECT_EQ(mint.status, 403);
  EXPECT_EQ(mint.body,
            R"({"type":"https://kelvo.invalid/problems/forbidden","title":"Only the local desktop app or CLI can mint login codes","status":403,"detail":null})");
  auto stop = curl({"-X", "POST", "-H", with_cookie, base() + "/api/v1/system/shutdown"});
  EXPECT_EQ(stop.status, 403);
  EXPECT_NE(stop.body.find("Only the local desktop app or CLI can stop the core"), std::string::npos);

  // Stored only as its SHA-256, named "browser", seen just now.
  auto db = db::Db::open(data_ / "kelvo.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  auto rows = conn->query("SELECT name, token_hash, last_seen_at IS NOT NULL FROM device_token", {},
                          [](const db::Row& r) -> Result<std::string> {
                            return *r.text(0) + "|" + *r.text(1) + "|" + std::to_string(*r.int64(2));
                          });
  ASSERT_TRUE(rows);
  // One row also shows that the refused second visit added none and that the core's own token is
  // not kept in this table.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], "browser|" + auth::token_hash(device) + "|1");
}

TEST_F(AppTest, HeadOfTheLoginLinkRedeemsNothing) {
  auto minted = with_token("POST", "/api/v1/auth/local/code");
  ASSERT_EQ(minted.status, 200);
  const std::string link(boost::json::parse(minted.body).at("url").as_string());

  // A link preview: told where the link leads, given no cookie.
  auto preview = curl({"-I", link});
  EXPECT_EQ(preview.status, 303);
  EXPECT_EQ(preview.header("location"), "/");
  EXPECT_FALSE(preview.has_header("set-cookie"));
  // The user's visit still logs in, once; a preview after it sees the expiry.
  auto visit = curl({link});
  EXPECT_EQ(visit.status, 303);
  EXPECT_TRUE(visit.has_header("set-cookie"));
  // HEAD still looks the code up, so once the visit has spent it the answer is the same 401 that a
  // GET would get.
  EXPECT_EQ(curl({"-I", link}).status, 401);

  auto db = db::Db::open(data_ / "kelvo.db");
  ASSERT_TRUE(db);
  auto conn = db->lock();
  EXPECT_EQ(conn->query_row("SELECT count(*) FROM device_token", {}, [](const db::Row& r) { return r.int64(0); })
                .value(),
            1);
}

TEST_F(AppTest, AbsoluteFormTargetIsServedWhenItNamesThisCore) {
  const std::string port = std::to_string(port_);
  // `--request-target` replaces what curl writes in the request line; the last URL still decides
  // where it connects and which Host it sends. In the foreign case below the Host header is
  // therefore correct, and the name inside the target is what must be refused.
  auto health = curl({"--request-target", "http://127.0.0.1:" + port + "/api/v1/health", base() + "/"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  auto foreign = curl({"--request-target", "http://example.com:" + port + "/api/v1/health", base() + "/"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("host-not-allowed"), std::string::npos) << foreign.body;
}

TEST_F(AppTest, HookWithAnUnknownTokenIsRefusedBeforeItsBody) {
  // Not JSON, and chunked: only a read would find either out.
  const std::string file = server::testing::temp_file_of_size(2u << 20);
  for (const std::string suffix : {"", "/tools/report"}) {
    auto r = curl({"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "--data-binary",
                   "@" + file, base() + "/hooks/" + std::string(64, '0') + suffix});
    EXPECT_EQ(r.status, 404) << suffix;
    EXPECT_TRUE(r.body.empty()) << suffix;
  }
  std::remove(file.c_str());
}

TEST_F(AppTest, LoginLinkRefusesMissingRepeatedAndUnknownCodes) {
  auto missing = get("/auth/local");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `code`");
  auto twice = get("/auth/local?code=a&code=a");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `code`");
  // These parse as a query, escapes and plus sign included, so they fail as unknown codes with 401
  // and not as bad requests with 400.
  for (const std::string code : {"nope", "%2Fwhat%20ever", "+"}) {
    EXPECT_EQ(get("/auth/local?code=" + code).status, 401) << code;
  }
}

TEST_F(AppTest, UnmatchedPathsAreTheWebUi) {
  auto page = get("/sessions/abc");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u);
  EXPECT_EQ(get("/").body, page.body);
  EXPECT_EQ(get("/api/v1/no-such-endpoint").body, page.body);
  EXPECT_EQ(get("/api/v1").body, page.body);
  // The trailing slash makes this a different path from /api/v1/projects. The token is sent to
  // show that the page is not given for want of a login.
  EXPECT_EQ(get("/api/v1/projects/", {"-H", bearer()}).body, page.body);
  EXPECT_EQ(curl({"-X", "POST", base() + "/anything"}).body, page.body);
  auto missing = get("/missing.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  // A GET of a hook path: the route takes POST only.
  EXPECT_EQ(get("/hooks/abc").status, 405);
}

TEST_F(AppTest, RefusedUploadIsAnsweredBeforeItsBody) {
  // 27 MiB is more than the 26 MiB that /api/v1/projects accepts further down. With no token sent,
  // the missing login must decide the answer: 401, not 413.
  std::string file = server::testing::temp_file_of_size(27u << 20);
  auto r = curl({"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file,
                 base() + "/api/v1/uploads?name=a.bin"});
  std::remove(file.c_str());
  EXPECT_EQ(r.status, 401);
}

TEST_F(AppTest, EventSocketThroughTheCore) {
  const auto modules = server::testing::ws_client_modules();
  auto version = boost::json::parse(with_token("GET", "/api/v1/version").body).as_object();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/ws/events?since=0";
  WsClient c(modules, url, {{"Authorization", "Bearer " + token_}});
  ASSERT_EQ(c.next().at("ev"), "open");
  auto hello = boost::json::parse(c.next().at("data").as_string()).as_object();
  EXPECT_EQ(hello.at("type"), "hello");
  EXPECT_EQ(hello.at("data").at("host_id"), version.at("host_id"));
  EXPECT_EQ(hello.at("data").at("version"), "0.2.4");
  // The start-up's "core ready" is retained: replayed after since=0.
  auto ready = boost::json::parse(c.next().at("data").as_string()).as_object();
  EXPECT_EQ(ready.at("seq"), 1);
  EXPECT_EQ(ready.at("type"), "log");
  EXPECT_EQ(ready.at("data").at("message"), "core ready");

  // Stopping the core closes the socket with a close frame, then it exits.
  EXPECT_EQ(with_token("POST", "/api/v1/system/shutdown").status, 202);
  auto closed = c.next();
  EXPECT_EQ(closed.at("ev"), "close");
  EXPECT_EQ(closed.at("code"), 1001);
  auto status = core_->wait();
  EXPECT_TRUE(status.success()) << core_->stderr_text();
  // Checked after wait(), since the file may still be there while the core is shutting down.
  EXPECT_FALSE(std::filesystem::exists(data_ / "core.json"));
}

TEST_F(AppTest, TerminalSocketOfAnUnknownProcess) {
  // The token is good and the id unknown, yet the answer is 400 and not 404: a request that is no
  // upgrade is refused before the process is looked up.
  auto plain = with_token("GET", "/api/v1/ws/pty/01HZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  const auto modules = server::testing::ws_client_modules();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/ws/pty/01HZZZZZZZZZZZZZZZZZZZZZZZ";
  WsClient anonymous(modules, url);
  // 401 rather than 404: a caller without a token does not learn whether the process exists.
  EXPECT_EQ(anonymous.next().at("status"), 401);
  WsClient c(modules, url, {{"Authorization", "Bearer " + token_}});
  auto ev = c.next();
  ASSERT_EQ(ev.at("ev"), "unexpected-response");
  EXPECT_EQ(ev.at("status"), 404);
  EXPECT_EQ(ev.at("body"), "");
}

TEST_F(AppTest, BodyLimitIsTwentySixMebibytes) {
  // Exactly at the limit the body is read in full (and then found not to
  // be JSON); one byte more is refused unread.
  for (std::size_t size : {std::size_t{27262976}, std::size_t{27262977}}) {
    std::string file = server::testing::temp_file_of_size(size);
    auto r = curl({"-H", bearer(), "-H", "Content-Type: application/json", "--data-binary", "@" + file,
                   base() + "/api/v1/projects"});
    std::remove(file.c_str());
    // 26 * 1024 * 1024 = 27262976 is the largest body accepted, so this case gets as far as the
    // JSON parser; 27262977 takes the other branch.
    if (size == 27262976) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

// Builds the chain a terminal needs: a git repository, a project on it, a session, the session's
// shell process, and last the socket on that process.
TEST_F(AppTest, TerminalSocketThroughTheCore) {
  const auto modules = server::testing::ws_client_modules();
  const auto repo = tmp_ / "repo";
  std::filesystem::create_directories(repo);
  // The identity is given on the command line because git refuses to commit where it has none.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@example.com ";
  ASSERT_EQ(std::system((git + "init -q -b main && echo x > '" + repo.string() + "/README' && " + git +
                         "add README && " + git + "commit -q -m init")
                            .c_str()),
            0);
  auto project = with_token("POST", "/api/v1/projects",
                            {"-H", "Content-Type: application/json", "--data", R"({"path":")" + repo.string() + R"("})"});
  ASSERT_EQ(project.status, 200) << project.body;
  const std::string project_id(boost::json::parse(project.body).at("id").as_string());
  auto created = with_token("POST", "/api/v1/sessions",
                            {"-H", "Content-Type: application/json", "--data",
                             R"({"project_id":")" + project_id + R"(","prompt":"","agent":"shell"})"});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session_id(boost::json::parse(created.body).at("id").as_string());

  // The shell runs once the worktree is set up.
  std::string process_id;
  kelvo::testing::eventually([&] {
    auto s = boost::json::parse(with_token("GET", "/api/v1/sessions/" + session_id).body).as_object();
    for (const auto& p : s.at("processes").as_array()) {
      if (p.at("kind") == "agent") process_id = std::string(p.at("id").as_string());
    }
    return !process_id.empty();
  });
  ASSERT_FALSE(process_id.empty()) << core_->stderr_text();

  WsClient c(modules, "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/ws/pty/" + process_id,
             {{"Authorization", "Bearer " + token_}});
  ASSERT_EQ(c.next().at("ev"), "open");
  // Input typed before the shell has set up its line editor can be
  // discarded by it, so a command whose answer does not come is typed
  // again; each answer differs from the command's own echo.
  std::string seen;
  // Types `line` until `want` shows up in the output. `seen` lives outside the lambda and gathers
  // the bytes of successive frames, so an answer split between two frames is still found. With 20
  // tries of about 5 seconds, it gives up after some 100 seconds.
  auto type_until = [&](const std::string& line, const std::string& want) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      c.send_text(line);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        auto ev = c.next_within(1000);
        if (!ev) continue;
        if (ev->at("ev") != "binary") return false;
        std::string hex(ev->at("hex").as_string());
        // Two hex digits make one byte: `707479` becomes `pty`. The `i + 1` bound leaves out a
        // digit without a partner.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          seen += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (auto at = seen.find(want); at != std::string::npos) {
          // Drops the match and all before it, so a later call cannot be satisfied by old output.
          seen.erase(0, at + want.size());
          return true;
        }
      }
    }
    return false;
  };
  // The terminal echoes `$((6*7))` as typed; 42 appears when the shell has worked it out. The `\r`
  // is what the Enter key sends.
  EXPECT_TRUE(type_until("echo pty-$((6*7))\r", "pty-42"));
  // A text frame with this JSON is an instruction to the socket and not keyboard input. stty
  // prints rows before columns, so 100 columns by 30 rows reads back as `30 100`.
  c.send_text(R"({"type":"resize","cols":100,"rows":30})");
  EXPECT_TRUE(type_until("stty size\r", "30 100"));
  // The shell ends; the socket stays open and quiet.
  c.send_text("exit\r");
  kelvo::testing::eventually([&] {
    auto s = boost::json::parse(with_token("GET", "/api/v1/sessions/" + session_id).body).as_object();
    for (const auto& p : s.at("processes").as_array()) {
      // The exit code is null while the shell runs. The test is for null and not for zero, as an
      // exit code of 0 marks the end too.
      if (p.at("id").as_string() == process_id && !p.at("exit_code").is_null()) return true;
    }
    return false;
  });
  // A pong proves that the socket outlived the shell; had it been closed, the next event would be
  // a close and fail the check below.
  c.ping();
  for (;;) {
    auto ev = c.next();
    if (ev.at("ev") == "binary") continue;  // the shell's last words
    EXPECT_EQ(ev.at("ev"), "pong");
    break;
  }
}

TEST_F(AppTest, ShutdownAnswers202AndTheCoreExitsCleanly) {
  auto r = with_token("POST", "/api/v1/system/shutdown");
  EXPECT_EQ(r.status, 202);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.has_header("content-type"));
  auto status = core_->wait();
  EXPECT_TRUE(status.success()) << core_->stderr_text();
  EXPECT_NE(core_->stderr_text().find("shutdown requested via API"), std::string::npos);
}

// Replaces SetUp instead of adding to it, so the core starts once, with debug logging on. NO_COLOR
// is the common switch against colour codes, which could split the strings searched for below.
class LoggedAppTest : public AppTest {
 protected:
  void SetUp() override { start({{"KELVO_LOG", "debug"}, {"NO_COLOR", "1"}}); }
};

TEST_F(LoggedAppTest, TheRequestLogNeverShowsSecrets) {
  const std::string hook_token(64, 'h');
  curl({"-X", "POST", base() + "/hooks/" + hook_token});
  curl({"-X", "POST", base() + "/hooks/" + hook_token + "/tools/report"});
  get("/auth/local?code=sekrit-code");
  get("/auth/callback?code=other-sekrit&state=st4te");
  // A client that wrongly puts its token in the query.
  get("/api/v1/sessions?include_archived=true&token=" + token_);
  EXPECT_EQ(with_token("POST", "/api/v1/system/shutdown").status, 202);
  // The log is judged once the core has ended; read earlier, it could lack a line that shows a
  // secret.
  core_->wait();
  const std::string& log = core_->stderr_text();
  // These searches come before the loop for a reason: they prove that the requests were logged at
  // all, without which the absence of the secrets would mean nothing.
  EXPECT_NE(log.find("/hooks/[redacted]"), std::string::npos) << log;
  EXPECT_NE(log.find("code=[redacted]"), std::string::npos);
  EXPECT_NE(log.find("/api/v1/sessions?include_archived=true&token=[redacted]"), std::string::npos);
  for (const std::string& secret : {hook_token, std::string("sekrit-code"), std::string("other-sekrit"),
                                   std::string("st4te"), token_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kelvo
