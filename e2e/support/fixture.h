// The fixture of most end-to-end tests: one core of its own in a private
// folder, a client holding the master token, and helpers for the steps
// many tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/client.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "e2e/support/run.h"
#include "testing/support/temp_dir.h"

namespace kelvo::e2e {

// The text of a JSON member; "" when it is absent or not text.
std::string text_of(const boost::json::value& v, const std::string& key);

// The id of the session's process of `kind`, "" when it has none.
std::string process_of(const boost::json::object& session, const std::string& kind);

// The records of `event` in a fake agents' log (their FAKE_AGENT_LOG), in
// order; a line still being written is left for the next look.
std::vector<boost::json::object> agent_log_records(const std::filesystem::path& log, const std::string& event);

// The arguments of a fake agent's `start` record.
std::vector<std::string> argv_of(const boost::json::object& start);

class CoreTest : public ::testing::Test {
 protected:
  // Environment for the core of this test; override to add to it.
  virtual CoreOptions core_options() { return {}; }

  void SetUp() override;
  void TearDown() override;

  // Makes a repository under the test folder and registers it; gives the
  // project record.
  boost::json::object add_project(const std::string& folder = "repo",
                                  const std::map<std::string, std::string>& files = {});

  // Creates a session from `body` (a JSON object text) and gives its record.
  boost::json::object create_session(const std::string& body);

  // The session record, read now.
  boost::json::object session(const std::string& id);

  // Waits until the session's record satisfies `pred`; fails the test when
  // it never does.
  boost::json::object wait_session(const std::string& id,
                                   const std::function<bool(const boost::json::object&)>& pred,
                                   const std::string& what);

  // Runs `sql` on the core's database from a second connection.
  void write_db(const std::string& sql);

  // The first value of `sql` as text ("" for none or NULL), read from a
  // second, read-only connection to the core's database.
  std::string read_db(const std::string& sql);

  TempDir tmp;
  std::unique_ptr<Core> core;
  std::optional<Http> api;
};

}  // namespace kelvo::e2e
