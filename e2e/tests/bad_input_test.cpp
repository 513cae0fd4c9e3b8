// What every endpoint answers to input it cannot use, and that such a
// request stores nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

constexpr const char* kJson = "application/json";
// No test here stores anything under this id. Rows that pair it with an unusable body still expect
// 415, 400 or 422 and not 404, so the body has to be judged before the session is looked up.
constexpr const char* kUnknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// An aggregate filled by position, so a field added or moved here shifts the values in the tables
// below. `prefix` comes last because its default lets a row leave it out.
struct Case {
  std::string method;
  std::string target;
  const char* content_type;  // nullptr: no Content-Type, and no body
  std::string body;
  int status;
  std::string text;     // the plain-text body, or the problem's title
  bool prefix = false;  // `text` is only the beginning
};

class HttpBadInputTest : public CoreTest {
 protected:
  // Sends the cases in order and compares the status, the content type and the text of each reply.
  // The comparisons are EXPECTs, so a failing row is reported and the rest still run, as do the
  // checks a test makes after this call.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Names the row in a failure, since the same EXPECT lines serve the whole table. It quotes
      // the body in full, which for the longest `base` rows is more than 131,062 characters.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      HeaderList headers;
      std::optional<std::string> body;
      // An empty body and no body are different requests: `kJson` with "" sends the header and an
      // empty string and expects 400, while nullptr sends neither and, on `/input`, expects 415.
      if (c.content_type) {
        headers.emplace_back("Content-Type", c.content_type);
        body = c.body;
      }
      auto r = api->send(c.method, c.target, body, headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      // The reply's own type decides where the text is read from. The match is exact, so a problem
      // type with a parameter added would count as plain text and fail the check below.
      const bool problem = r.header("content-type").value_or("") == "application/problem+json";
      std::string got = problem ? r.title() : r.body;
      if (!problem) {
        EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
      }
      if (c.prefix) {
        // `substr` cuts to at most the expected length: for `parse` the first 42 characters count,
        // and the detail after them is left open. A reply shorter than `text` stays whole and
        // fails the comparison without an exception.
        EXPECT_EQ(got.substr(0, c.text.size()), c.text);
      } else {
        EXPECT_EQ(got, c.text);
      }
    }
  }
};

// The rows fix the order of refusal: type first (415, even for a body that would fit), then syntax
// (400), then fit (422). So `{"title":"x"} trailing` gives 400 although its object fits, and
// `application/vnd.api+json` counts as JSON, because its row gets as far as the missing field.
TEST_F(HttpBadInputTest, BodiesThatCannotBeReadAreRefusedInPlainText) {
  const std::string title = std::string("/api/v1/sessions/") + kUnknown + "/title";
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const std::string parse = "Failed to parse the request body as JSON: ";
  // Where a position is checked, it is where reading stopped: `{}` lacks its field at the closing
  // brace, column 2, and an empty body ends at column 0.
  check({
      {"POST", "/api/v1/projects", "text/plain", R"({"path":"/tmp"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/projects", "application/vnd.api+json", "{}", 422,
       deser + "missing field `path` at line 1 column 2"},
      {"POST", "/api/v1/projects", kJson, "", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"POST", "/api/v1/projects", kJson, "{\"path\":", 400, parse, true},
      {"POST", "/api/v1/projects", kJson, R"({"path":"x","init":"yes"})", 422, deser + "init: invalid type: string",
       true},
      {"PUT", title, kJson, R"({"title":"x","title":"y"})", 422, deser + "duplicate field `title`", true},
      {"PUT", title, kJson, "null", 422, deser + "invalid type: null, expected struct RenameSession", true},
      {"PUT", title, kJson, "[]", 422, deser + "invalid length 0, expected struct RenameSession with 1 element",
       true},
      {"PUT", title, kJson, R"({"title":5})", 422, deser + "title: invalid type: integer `5`, expected a string",
       true},
      {"PUT", title, kJson, R"({"title":"x"} trailing)", 400, parse, true},
      {"PUT", title, kJson, "{}", 422, deser + "missing field `title` at line 1 column 2"},
      {"PUT", "/api/v1/settings", kJson, R"({"ai_titles":null})", 422, deser, true},
      {"PUT", "/api/v1/settings", kJson, R"({"models":{"codex":5}})", 422, deser, true},
      {"PUT", "/api/v1/settings", kJson, R"(["x"])", 422,
       deser + "invalid type: sequence, expected struct Settings", true},
      {"PUT", "/api/v1/settings", kJson, "7", 422, deser + "invalid type: integer `7`, expected struct Settings",
       true},
      {"POST", std::string("/api/v1/sessions/") + kUnknown + "/input", nullptr, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/v1/sessions", kJson, R"({"prompt":"x"})", 422, deser + "missing field `project_id`", true},
  });
}

// A flag must be spelled `true` or `false`, and an empty value is refused rather than taken as
// absent. A repeated key is refused even when both values agree. The byte FF never occurs in
// UTF-8, so `%FF` gives 400 and not the 404 of an unknown id.
TEST_F(HttpBadInputTest, QueriesAndPathsThatDoNotFitAreRefusedInPlainText) {
  const std::string q = "Failed to deserialize query string: ";
  check({
      {"GET", "/api/v1/sessions?include_archived=yes", nullptr, "", 400,
       q + "include_archived: provided string was not `true` or `false`"},
      {"GET", "/api/v1/sessions?include_archived=", nullptr, "", 400,
       q + "include_archived: provided string was not `true` or `false`"},
      {"GET", "/api/v1/sessions?include_archived=true&include_archived=true", nullptr, "", 400,
       q + "duplicate field `include_archived`"},
      {"GET", "/api/v1/agents?project_id=a&project_id=b", nullptr, "", 400, q + "duplicate field `project_id`"},
      {"POST", "/api/v1/uploads", "application/octet-stream", "abc", 400, q + "missing field `name`"},
      {"POST", "/api/v1/uploads?name=a&name=b", "application/octet-stream", "abc", 400, q + "duplicate field `name`"},
      {"GET", "/api/v1/sessions/%FF", nullptr, "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/api/v1/sessions/%FF/changes", nullptr, "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
  });
  // A key the endpoint does not know is no error, unlike a known key with a bad or repeated value.
  EXPECT_EQ(api->get("/api/v1/sessions?other=1").status, 200);
}

// The bodies and queries here are well formed, so the lookup is what refuses them. An empty
// `project_id=` is treated as an id that matches nothing: it gives 404, not the 400 of a query
// that does not fit.
TEST_F(HttpBadInputTest, UnknownIdsAreNotFound) {
  const std::string s = std::string("/api/v1/sessions/") + kUnknown;
  const std::string p = std::string("/api/v1/projects/") + kUnknown;
  check({
      {"GET", s, nullptr, "", 404, "session not found"},
      {"POST", s + "/read", nullptr, "", 404, "session not found"},
      {"PUT", s + "/title", kJson, R"({"title":"New"})", 404, "session not found"},
      {"GET", s + "/changes", nullptr, "", 404, "session not found"},
      {"POST", s + "/archive", nullptr, "", 404, "session not found"},
      {"POST", s + "/input", kJson, R"({"text":"hi"})", 404, "session not found"},
      {"POST", s + "/interrupt", nullptr, "", 404, "session not found"},
      {"POST", s + "/resume", nullptr, "", 404, "session not found"},
      {"POST", s + "/setup", nullptr, "", 404, "session not found"},
      {"POST", s + "/push", nullptr, "", 404, "session not found"},
      {"POST", s + "/services/web/start", nullptr, "", 404, "session not found"},
      {"POST", s + "/services/web/stop", nullptr, "", 404, "session not found"},
      {"POST", s + "/terminal", nullptr, "", 404, "session not found"},
      {"GET", s + "/checkpoints", nullptr, "", 404, "session not found"},
      {"POST", s + "/checkpoints", nullptr, "", 404, "session not found"},
      {"GET", s + "/chat", nullptr, "", 404, "session not found"},
      {"PATCH", p, kJson, R"({"name":"x"})", 404, "project not found"},
      {"GET", p + "/branches", nullptr, "", 404, "project not found"},
      {"GET", "/api/v1/agents?project_id=", nullptr, "", 404, "project not found"},
      {"POST", "/api/v1/sessions", kJson, std::string(R"({"project_id":")") + kUnknown + R"(","prompt":"x"})", 404,
       "project not found"},
      {"POST", std::string("/api/v1/uploads?name=a.txt&project=") + kUnknown, "application/octet-stream", "abc",
       404, "project not found"},
      {"GET", std::string("/api/v1/uploads/") + kUnknown + "/a.txt", nullptr, "", 404, "upload not found"},
  });
}

// Reads the stored state, sends bodies that must be refused, and reads it again. Several bodies
// hold more than one field, so saving one field before refusing another would show as a
// difference.
TEST_F(HttpBadInputTest, RefusedRequestsStoreNothing) {
  auto project = add_project("repo");
  const std::string id = text_of(project, "id");
  // Taken after `add_project`, so the list already holds the project the PATCH rows aim at.
  // Comparing raw text shows a change in any listed field and in the order of entries.
  const auto projects_before = api->get("/api/v1/projects").body;
  const auto settings_before = api->get("/api/v1/settings").body;

  // Each is refused at a different step: the body, its fit, or the check.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/api/v1/projects/" + id, R"({"name":"   ","default_agent":"shell"})"},
      {"/api/v1/projects/" + id, R"({"name":7})"},
      {"/api/v1/settings", R"({"editor":"vim","draft_prs":true})"},
      {"/api/v1/settings", R"({"draft_prs":"yes"})"},
      {"/api/v1/sessions", R"({"project_id":")" + id + R"(","prompt":"x","agent":"nope"})"},
      {"/api/v1/sessions", R"({"project_id":")" + id + R"(","prompt":"x","mode":"chat","agent":"shell"})"},
  };
  for (const auto& [target, body] : refused) {
    SCOPED_TRACE(target + " " + body);
    // The method follows from the path: a project's own path contains `/projects/` and is patched,
    // settings are put, and the rest is posted. A bare `/api/v1/projects`, without the last slash,
    // would fall through to POST.
    const std::string method = target.find("/projects/") != std::string::npos ? "PATCH"
                               : target.find("/settings") != std::string::npos ? "PUT"
                                                                               : "POST";
    auto r = api->send(method, target, body, {{"Content-Type", "application/json"}});
    // Any 4xx will do, as the rows fail at different steps; a success or a 5xx will not.
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
  }
  EXPECT_EQ(api->get("/api/v1/projects").body, projects_before);
  EXPECT_EQ(api->get("/api/v1/settings").body, settings_before);
  // The file must be absent, not merely unchanged, so the two reads of the settings above must not
  // create it either.
  EXPECT_FALSE(std::filesystem::exists(core->data_dir() / "settings.json"));
  // Archived sessions are included, so one that was made and then set aside would show up too.
  EXPECT_EQ(api->get("/api/v1/sessions?include_archived=true").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(core->data_dir() / "worktrees"));
}

// What the caller got wrong is answered 4xx with the reason, never as the
// core's own failure; a path holding a NUL byte, which the system would
// read up to that byte, is refused before anything reaches the disk.
TEST_F(HttpBadInputTest, CallersMistakesAreNeverTheCoresFailure) {
  namespace fs = std::filesystem;
  namespace json = boost::json;
  const std::string id = text_of(add_project("repo"), "id");
  // An ordinary file, used below as a project path and as the parent of a new workspace; it can
  // serve as neither.
  const fs::path file = tmp.write("plain.txt", "x");
  // Built by count, because a "\0" literal passed as a C string would end at once and give an
  // empty string.
  const std::string nul(1, '\0');
  // The path that `made`, a NUL and "y" would name if cut at the NUL. Its absence at the end shows
  // that no request acted on the shortened path.
  const std::string made = (tmp / "made").string();
  const auto body = [](json::object o) { return json::serialize(o); };
  const std::string bad_nul = "invalid path ";
  // An upload named "a": a NUL after "a" must not reach it by another name.
  auto upload = api->send("POST", "/api/v1/uploads?name=a", std::string("abc"),
                          {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string upload_id = text_of(upload.json(), "id");
  const json::object photo{{"name", "Ann"}, {"role", "lead"}, {"photo", "a" + nul + "b"}};
  // Folders git cannot be started in, for reasons that hold for root too.
  const fs::path loop = tmp / "loop";
  // The link's target is its own name, so following it never ends and the system gives up with
  // ELOOP. The same happens on the way to `loop/in`.
  fs::create_symlink("loop", loop);
  // The tail is the system's text for the error, so these rows depend on the C library's wording.
  const std::string looping = " cannot be entered: Too many levels of symbolic links";
  // One character more than the 255 bytes Linux file systems commonly allow in a name.
  const fs::path too_long = tmp / std::string(256, 'x');
  // The longest base git can be given, and one byte more.
  const std::string base(131'062, 'b');
  // Both lengths give 400, so the message tells them apart: 131,062 bytes get as far as the lookup
  // and are not found, while 131,063 are stopped by the length check.
  const auto session = [&](const std::string& b) {
    return body({{"project_id", id}, {"prompt", "x"}, {"base", b}});
  };
  // `init` changes which answer a bad path gets: `/no/such/folder` is "not inside a git
  // repository" without it and "not a folder" with it.
  check({
      {"POST", "/api/v1/projects", kJson, body({{"path", loop.string()}}), 400, loop.string() + looping},
      {"POST", "/api/v1/projects", kJson, body({{"path", (loop / "in").string()}}), 400,
       (loop / "in").string() + looping},
      {"POST", "/api/v1/projects", kJson, body({{"path", too_long.string()}}), 400,
       too_long.string() + " cannot be entered: File name too long"},
      {"POST", "/api/v1/projects", kJson, body({{"path", too_long.string()}, {"init", true}}), 400,
       too_long.string() + " is not a folder"},
      {"POST", "/api/v1/sessions", kJson, session(base), 400, "base " + base + " not found: ", true},
      {"POST", "/api/v1/sessions", kJson, session(base + "b"), 400, "base is longer than git takes (131062 bytes)"},
      {"POST", "/api/v1/uploads?name=" + std::string(256, 'n'), "application/octet-stream", "abc", 400,
       "the file name can be at most 255 bytes"},
      {"POST", "/api/v1/projects", kJson, body({{"path", "/no/such/folder"}}), 400,
       "/no/such/folder is not inside a git repository", true},
      {"POST", "/api/v1/projects", kJson, body({{"path", file.string()}}), 400,
       file.string() + " is not inside a git repository", true},
      {"POST", "/api/v1/projects", kJson, body({{"path", "/no/such/folder"}, {"init", true}}), 400,
       "/no/such/folder is not a folder"},
      {"POST", "/api/v1/projects", kJson, body({{"path", made + nul + "y"}}), 400, bad_nul, true},
      {"POST", "/api/v1/projects", kJson, body({{"path", made + nul + "y"}, {"init", true}}), 400, bad_nul, true},
      {"POST", "/api/v1/projects/workspace", kJson, body({{"name", "w1"}, {"parent", made + nul + "y"}}), 400,
       bad_nul, true},
      {"POST", "/api/v1/projects/workspace", kJson, body({{"name", "w1"}, {"parent", file.string()}}), 400,
       "creating " + file.string() + "/w1", true},
      {"PUT", "/api/v1/projects/" + id + "/team-config", kJson, body({{"members", json::array{photo}}}), 400,
       bad_nul, true},
      {"GET", "/api/v1/uploads/a%00/" + upload_id, nullptr, "", 404, "upload not found"},
      {"GET", "/api/v1/uploads/" + upload_id + "/a%00b", nullptr, "", 404, "upload not found"},
  });
  EXPECT_FALSE(fs::exists(tmp / "made"));
  EXPECT_EQ(api->get("/api/v1/sessions?include_archived=true").body, "[]");
  // The other side of the 256-character row above: a name of exactly 255 bytes is accepted.
  EXPECT_EQ(api->send("POST", "/api/v1/uploads?name=" + std::string(255, 'n'), std::string("abc"),
                      {{"Content-Type", "application/octet-stream"}})
                .status,
            200);
}

// A folder without search permission cannot be entered either; root
// passes every such check, so this is shown only to other users.
TEST_F(HttpBadInputTest, AFolderWithoutPermissionCannotBeEntered) {
  namespace fs = std::filesystem;
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const fs::path locked = tmp / "locked";
  // `in` has to exist before the permissions go, as nothing can be created inside `locked`
  // afterwards.
  fs::create_directories(locked / "in");
  fs::permissions(locked, fs::perms::none);
  const std::string denied = " cannot be entered: Permission denied";
  const auto body = [](const fs::path& p, bool init) {
    return boost::json::serialize(boost::json::object{{"path", p.string()}, {"init", init}});
  };
  // Here `init` makes no difference to the answer. The third row is stopped at the parent, though
  // `in` itself keeps its normal permissions.
  check({
      {"POST", "/api/v1/projects", kJson, body(locked, false), 400, locked.string() + denied},
      {"POST", "/api/v1/projects", kJson, body(locked, true), 400, locked.string() + denied},
      {"POST", "/api/v1/projects", kJson, body(locked / "in", false), 400, (locked / "in").string() + denied},
  });
  // Given back before the look inside: without search permission `fs::exists` would throw instead
  // of answering false.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(locked / ".git"));
}

}  // namespace
}  // namespace kelvo::e2e
