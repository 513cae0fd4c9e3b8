// Reviewing and approving the commands of a project's kelvo.toml over HTTP:
// nothing configured runs until the user approved exactly what was shown,
// and an edit of the file asks for a new review.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"
#include "testing/support/eventually.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Drives the trust endpoint of a running core: a GET returns the review with its hash, and a POST
// of that same hash approves it. The tests then start shell sessions to see what the approval
// changes. This configuration leaves traces to look for: the setup script creates `setup-ran` in
// the worktree, the `web` service sleeps long enough to be seen running, and the value of TOKEN
// can be searched for in replies.
constexpr const char* kConfig =
    "[setup]\nscript = \"touch setup-ran\"\n\n"
    "[run.web]\ncmd = \"sleep 300\"\n\n"
    "[env]\nTOKEN = \"s3cret\"\n";

std::string approve_body(const std::string& hash) { return json::serialize(json::object{{"hash", hash}}); }

class HttpTrustTest : public CoreTest {
 protected:
  std::string trust_url(const std::string& project_id) { return "/api/v1/projects/" + project_id + "/config/trust"; }

  // Returns the session as `wait_session` gives it, not the creation reply, so a missing
  // `setup-ran` or an empty service list is judged once the session is running.
  json::object shell_session(const std::string& project_id, const std::string& prompt) {
    auto s = create_session(
        json::serialize(json::object{{"project_id", project_id}, {"prompt", prompt}, {"agent", "shell"}}));
    return wait_session(text_of(s, "id"), [](const json::object& x) { return text_of(x, "status") == "running"; },
                        "running");
  }
};

TEST_F(HttpTrustTest, WithoutCommandsThereIsNothingToApprove) {
  const std::string url = trust_url(text_of(add_project("repo"), "id"));
  auto review = api->get(url);
  ASSERT_EQ(review.status, 200) << review.body;
  // Compared as text, which also pins the order of the fields and the choice between null and an
  // empty list.
  EXPECT_EQ(review.body,
            R"({"status":"none","hash":null,"first_time":true,"setup":null,"teardown":null,)"
            R"("services":[],"env":[],"agents":[],"changes":[]})");

  // The made-up hash has the length of a real one, so the refusal is about the missing commands
  // and not about a short hash.
  auto approve = api->post(url, approve_body(std::string(64, 'a')));
  EXPECT_EQ(approve.status, 400);
  EXPECT_EQ(approve.title(), "kelvo.toml has no commands to approve");

  // `{}` is well-formed JSON lacking a required field, hence 422. The project still has no
  // commands, so the body's shape is judged before that.
  auto without_hash = api->post(url, "{}");
  EXPECT_EQ(without_hash.status, 422);
  EXPECT_NE(without_hash.body.find("missing field `hash`"), std::string::npos) << without_hash.body;

  // An id that belongs to no project. The POST carries a hash too short to be real and still gets
  // 404: the project is looked up first.
  const std::string unknown = trust_url("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  for (const auto& r : {api->get(unknown), api->post(unknown, approve_body("abc"))}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.title(), "project not found");
  }
}

TEST_F(HttpTrustTest, OnlyTheReviewedCommandsRunOnceApproved) {
  auto project = add_project("repo", {{"kelvo.toml", kConfig}});
  const std::string project_id = text_of(project, "id");
  const std::string url = trust_url(project_id);

  // First review: everything is new, the variable's value is never shown.
  auto first = api->get(url);
  ASSERT_EQ(first.status, 200) << first.body;
  // Searches the whole reply, so the value may not leak through any field; `env` below lists the
  // name alone.
  EXPECT_EQ(first.body.find("s3cret"), std::string::npos) << first.body;
  auto review = first.json().as_object();
  EXPECT_EQ(text_of(review, "status"), "needs_approval");
  EXPECT_EQ(review.at("first_time"), true);
  // With no earlier approval there is nothing to compare against, so the list is empty although
  // all the commands are new.
  EXPECT_EQ(review.at("changes"), json::array());
  EXPECT_EQ(review.at("env"), json::array({"TOKEN"}));
  const std::string hash = text_of(review, "hash");
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;

  // Before the approval a session runs nothing configured.
  auto before = shell_session(project_id, "Before");
  const std::string before_id = text_of(before, "id");
  EXPECT_FALSE(fs::exists(fs::path(text_of(before, "worktree_path")) / "setup-ran"));
  EXPECT_EQ(before.at("services"), json::array());

  // The comparison is exact.
  std::string upper = hash;
  // Turns `ab12` into `AB12`: the same number, but different text. The lambda takes an unsigned
  // char because `std::toupper` is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto conflict = api->post(url, approve_body(upper));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.title(), "kelvo.toml changed since you reviewed it; review it again");

  // Opened before the approval is posted, so that the events it causes can arrive here.
  EventStream events(*core);
  auto approved = api->post(url, approve_body(hash));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(text_of(approved.json(), "id"), project_id);
  EXPECT_EQ(text_of(approved.json(), "trust"), "trusted");
  // Clients hear of it: the project list, then each live session.
  ASSERT_FALSE(events.until("projects_changed").empty());
  // The predicate picks out the session started before the approval; an update of another session
  // does not count.
  EXPECT_FALSE(events
                   .until("session_updated",
                          [&](const json::object& e) { return text_of(updated_session(e), "id") == before_id; })
                   .empty());

  auto trusted = api->get(url).json().as_object();
  EXPECT_EQ(text_of(trusted, "status"), "trusted");
  EXPECT_EQ(trusted.at("first_time"), false);
  // Approving the same content again succeeds instead of ending in a conflict.
  EXPECT_EQ(api->post(url, approve_body(hash)).status, 200);

  // A session made now runs the setup and offers the service.
  auto after = create_session(
      json::serialize(json::object{{"project_id", project_id}, {"prompt", "After"}, {"agent", "shell"}}));
  const std::string after_id = text_of(after, "id");
  // Waits for either outcome, so that a failed setup ends the wait and is reported below with the
  // whole session.
  auto set_up = wait_session(after_id, [](const json::object& x) {
    const std::string s = text_of(x, "setup_status");
    return s == "done" || s == "failed";
  }, "a settled setup");
  EXPECT_EQ(text_of(set_up, "setup_status"), "done") << json::serialize(set_up);
  EXPECT_TRUE(fs::exists(fs::path(text_of(after, "worktree_path")) / "setup-ran"));
  ASSERT_EQ(set_up.at("services").as_array().size(), 1u);
  EXPECT_EQ(text_of(set_up.at("services").as_array()[0], "name"), "web");
  // A settled setup says nothing of the session's own status, so that is awaited separately before
  // the service is started.
  wait_session(after_id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
  auto started = api->post_empty("/api/v1/sessions/" + after_id + "/services/web/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(text_of(started.json().at("services").as_array()[0], "status"), "running") << started.body;

  // An edit of the main checkout's file asks for a new review.
  write_file(fs::path(text_of(project, "root_path")) / "kelvo.toml",
             "[setup]\nscript = \"touch setup-ran\"\n\n"
             "[run.web]\ncmd = \"sleep 301\"\n\n"
             "[env]\nTOKEN = \"s3cret\"\nA_NEW = \"1\"\n");
  // Against the approved file, `web` sleeps 301 instead of 300 and A_NEW is added. The setup
  // script and TOKEN are the same, so neither is listed.
  auto changed = api->get(url).json().as_object();
  EXPECT_EQ(text_of(changed, "status"), "needs_approval");
  EXPECT_EQ(changed.at("first_time"), false);
  // Arrays compare in order: `env.A_NEW` must come first although the file has `run.web` above it.
  const json::value expected_changes =
      json::parse(R"([{"item":"env.A_NEW","change":"added"},{"item":"run.web","change":"changed"}])");
  EXPECT_EQ(changed.at("changes"), expected_changes);
  // This hash was good until the edit; it stands for the earlier content and cannot approve the
  // new one.
  auto stale = api->post(url, approve_body(hash));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.title(), "kelvo.toml changed since you reviewed it; review it again");
  // The earlier approval stays as it was.
  EXPECT_EQ(api->get(url).json().at("changes"), expected_changes);

  // While the review is pending the setup does not run either, even though its script is the same
  // as the approved one.
  auto pending = shell_session(project_id, "Pending");
  EXPECT_FALSE(fs::exists(fs::path(text_of(pending, "worktree_path")) / "setup-ran"));
  EXPECT_EQ(pending.at("services"), json::array());
}

TEST_F(HttpTrustTest, AStoreThatRefusesTheApprovalIsTheCoresFailure) {
  const std::string url = trust_url(text_of(add_project("repo", {{"kelvo.toml", kConfig}}), "id"));
  const std::string hash = text_of(api->get(url).json(), "hash");
  // The hash is fetched before the lock is taken, so the failure below belongs to the approval
  // alone.
  ASSERT_EQ(hash.size(), 64u);

  // Another program holds the database's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &other), SQLITE_OK);
  // An exclusive transaction on a second connection keeps the core from writing to the database
  // until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  auto failed = api->post(url, approve_body(hash));
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(failed.body,
            R"({"type":"https://kelvo.invalid/problems/database-locked",)"
            R"("title":"the database is locked by another program","status":503,"detail":null})");
  // Releases the lock before the review is read again, so the last check sees the stored state and
  // not a locked database.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // Nothing was approved.
  EXPECT_EQ(text_of(api->get(url).json(), "status"), "needs_approval");
}

}  // namespace
}  // namespace kelvo::e2e
