/*
 * Gives each test its own core and the common steps on its HTTP API and its database. SetUp
 * installs the check on replies, starts the core and then opens the client, so the helpers work
 * only between SetUp and TearDown. Helpers that create or read a record through the API throw on
 * any status but 200, while a wait that runs out records a failure and lets the test go on.
 */
#include "e2e/support/fixture.h"

#include <sqlite3.h>

#include "e2e/support/api_document.h"

namespace kelvo::e2e {

namespace {

// Every core a test of this suite starts, through the fixture or not: what
// its sanitizer found fails the test that ran it.
const bool kSanitizerReportsFail = [] {
  // Runs while the program's globals are initialised, since the observer has to be in place before
  // a core starts. The constant exists only for this side effect.
  set_sanitizer_report_observer([](std::string_view log) {
    ADD_FAILURE() << "kelvo-core's sanitizer reported a fault; its standard error:\n" << log;
  });
  return true;
}();

}  // namespace

std::string text_of(const boost::json::value& v, const std::string& key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

std::string process_of(const boost::json::object& session, const std::string& kind) {
  for (const auto& p : session.at("processes").as_array()) {
    // The first process of that kind wins when there are several.
    if (text_of(p, "kind") == kind) return text_of(p, "id");
  }
  return "";
}

std::vector<boost::json::object> agent_log_records(const std::filesystem::path& log, const std::string& event) {
  std::vector<boost::json::object> out;
  const std::string text = read_file(log);
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    // A complete line that is not JSON throws here; only an unfinished last line is passed over.
    boost::json::value v = boost::json::parse(text.substr(at, end - at));
    if (text_of(v, "event") == event) out.push_back(v.as_object());
  }
  return out;
}

std::vector<std::string> argv_of(const boost::json::object& start) {
  std::vector<std::string> out;
  for (const auto& a : start.at("argv").as_array()) out.emplace_back(a.as_string());
  return out;
}

void CoreTest::SetUp() {
  // Every answer the test meets is one the API document declares.
  set_reply_observer([](const std::string& method, const std::string& target, const Reply& reply) {
    if (auto why = ApiDocument::printed().undeclared(method, target, reply)) ADD_FAILURE() << *why;
  });
  // core_options() is called here and not in a constructor, so a derived class's override takes
  // effect.
  core = std::make_unique<Core>(tmp.path(), core_options());
  api.emplace(core->http());
}

void CoreTest::TearDown() {
  // core is null when starting it threw in SetUp. The log has to be read before the reset below
  // destroys the object.
  if (HasFailure() && core) std::cerr << "---- kelvo-core standard error ----\n" << core->log() << "----\n";
  core.reset();
  set_reply_observer({});
}

boost::json::object CoreTest::add_project(const std::string& folder, const std::map<std::string, std::string>& files) {
  auto root = make_repo(tmp / folder, files);
  auto r = api->post("/api/v1/projects", boost::json::serialize(boost::json::object{{"path", root.string()}}));
  if (r.status != 200) throw std::runtime_error("registering " + root.string() + ": " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::create_session(const std::string& body) {
  auto r = api->post("/api/v1/sessions", body);
  if (r.status != 200) throw std::runtime_error("creating a session: " + std::to_string(r.status) + " " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::session(const std::string& id) {
  auto r = api->get("/api/v1/sessions/" + id);
  if (r.status != 200) throw std::runtime_error("reading session " + id + ": " + r.body);
  return r.json().as_object();
}

boost::json::object CoreTest::wait_session(const std::string& id,
                                           const std::function<bool(const boost::json::object&)>& pred,
                                           const std::string& what) {
  // Lives outside the poll so that the failure message and the caller get the last record seen,
  // even one that never satisfied pred.
  boost::json::object last;
  bool ok = eventually([&] {
    last = session(id);
    return pred(last);
  });
  if (!ok) ADD_FAILURE() << "session " << id << " never got " << what << "; last: " << boost::json::serialize(last);
  return last;
}

void CoreTest::write_db(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((core->data_dir() / "kelvo.db").c_str(), &db), SQLITE_OK);
  // The core may hold the database's lock; this waits up to 30 seconds for it instead of failing
  // at once.
  sqlite3_busy_timeout(db, 30000);
  // Not an ASSERT, which would return before the connection is closed.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A failed open, a statement that does not compile and a query without rows all give "", so a
// mistake in the SQL looks like an absent value.
std::string CoreTest::read_db(const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((core->data_dir() / "kelvo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      // The text belongs to the statement, so it is copied before the finalize. A NULL value comes
      // as a null pointer and leaves out empty.
      if (auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace kelvo::e2e
