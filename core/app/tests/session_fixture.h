// Service tests of what a user does with a running session: a project in a
// real repository, a shell-agent session in its worktree, and small helpers
// around git and the database.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/app/tests/fixture.h"
#include "json/writer.h"

namespace kelvo::sessions::testing {

class SessionTest : public ServiceTest {
 protected:
  // A project for `repo`; when `toml` is given it is written to kelvo.toml,
  // committed, and its commands approved.
  types::Project project_for(const fs::path& repo, const std::string& toml = "") {
    if (!toml.empty()) {
      write_file(repo / "kelvo.toml", toml);
      sh(repo, "git add kelvo.toml && git commit -qm config");
    }
    const types::Project p = add(repo);
    if (auto trust = app_->trust->config_trust(p.id); trust && trust->hash) {
      EXPECT_TRUE(app_->trust->approve_config(p.id, *trust->hash));
    }
    return p;
  }

  // A shell-agent session of `project`, once its agent runs.
  types::Session running_session(const types::Project& project, const std::string& title = "Work") {
    types::CreateSession req{.project_id = project.id, .prompt = "do the work"};
    req.title = title;
    req.agent = "shell";
    const types::Session s = create(req);
    return wait_status(s.id, types::SessionStatus::running);
  }

  std::int64_t count(const std::string& sql, const std::string& arg) {
    auto conn = db_->lock();
    auto n = conn->query_row(sql, {db::Value(arg)}, [](const db::Row& r) { return r.int64(0); });
    return n && *n ? **n : -1;
  }

  // The payloads of the session's events of one kind, oldest first.
  std::vector<boost::json::value> events_of(const std::string& id, const std::string& kind) {
    auto conn = db_->lock();
    auto texts = conn->query(
        "SELECT payload_json FROM session_event WHERE session_id = ?1 AND kind = ?2 ORDER BY ts, rowid",
        {db::Value(id), db::Value(kind)}, [](const db::Row& r) { return r.text(0); });
    std::vector<boost::json::value> out;
    if (texts) {
      for (const auto& t : *texts) out.push_back(boost::json::parse(t));
    }
    return out;
  }

  static std::string json_text(const boost::json::value& v) {
    std::string out;
    json::Writer(out).value(v);
    return out;
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

}  // namespace kelvo::sessions::testing
