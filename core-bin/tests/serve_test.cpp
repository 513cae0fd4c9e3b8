/*
 * Runs the core as a child process on a temporary data folder and checks it from outside: the
 * files it leaves, its log, its sockets and its exit status. A typical test starts a CoreProcess,
 * calls port(), looks at the folder, sends a signal, calls wait() and then reads the log text. The
 * tests read core.json straight after port() with no further wait, so they rely on the file being
 * complete by then. The data folder is also the shared state between runs: restart and recovery
 * tests start several cores on it, one after the other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core-bin/tests/core_process.h"
#include "core/db/db.h"
#include "testing/support/quiet_port.h"
#include "testing/support/temp_dir.h"

namespace kelvo::corebin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kelvo::testing::file_mode;
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using testing::CoreProcess;

// The newline is dropped from each line, and a final one adds no empty entry: "a\nb\n" gives two
// lines. Empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// True needs both an existing file and no lock on it: the file is opened without being created,
// and a failed open gives false. The lock belongs to this fresh open of the file, so it conflicts
// with one held by a running core; LOCK_NB turns that conflict into an immediate failure instead
// of a wait. Closing the descriptor drops the lock again, so the probe leaves nothing behind.
bool lock_is_free(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Gives each test its own runtime and temporary folder. The data folder below it is only named
// here, not made: a test that wants something in it before the core starts has to create it first.
class ServeTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
  // extra arguments go after the fixed ones.
  std::vector<std::string> serve_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--data-dir", data_.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.io_threads = 2}};
  TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path data_ = tmp_ / "data";
};

TEST_F(ServeTest, StartsRecordsItselfAndStopsCleanlyOnSigterm) {
  CoreProcess core(rt_, serve_args({"--log-json"}));
  auto port = core.port();
  ASSERT_NE(port, 0);

  // core.json: exactly these members in this order, indented, no newline.
  auto record = read_file(data_ / "core.json");
  EXPECT_EQ(file_mode(data_ / "core.json"), 0600u);
  EXPECT_EQ(file_mode(data_), 0700u);
  EXPECT_EQ(record.back(), '}');
  auto doc = boost::json::parse(record).as_object();
  ASSERT_EQ(doc.size(), 4u);
  // A boost::json object keeps its members in the order they were parsed, so walking it checks the
  // order in the file.
  auto it = doc.begin();
  EXPECT_EQ((it++)->key(), "pid");
  EXPECT_EQ((it++)->key(), "port");
  EXPECT_EQ((it++)->key(), "version");
  EXPECT_EQ((it++)->key(), "host_id");
  EXPECT_EQ(doc["port"].as_int64(), port);
  EXPECT_EQ(doc["version"].as_string(), "0.2.4");
  EXPECT_EQ(doc["host_id"].as_string().size(), 26u);
  EXPECT_TRUE(record.starts_with("{\n  \"pid\": ")) << record;
  EXPECT_EQ(file_mode(data_ / "kelvo.db"), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "logs"));
  EXPECT_FALSE(lock_is_free(data_ / "core.lock"));

  // The listener takes connections on 127.0.0.1.
  {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  core.signal(SIGTERM);
  auto status = core.wait();
  EXPECT_EQ(status.code, 0) << core.stderr_text();
  EXPECT_EQ(core.rest_of_stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(data_ / "core.json"));
  // The lock file outlives the core, and only the lock on it goes. A leftover core.lock therefore
  // does not mean that a core is running.
  EXPECT_TRUE(std::filesystem::exists(data_ / "core.lock"));
  EXPECT_TRUE(lock_is_free(data_ / "core.lock"));

  // Every standard-error line is one JSON object.
  auto lines = lines_of(core.stderr_text());
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // A line that does not parse ends the test here, since the lookups below need an object.
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    EXPECT_TRUE(v.as_object().contains("timestamp"));
    EXPECT_TRUE(v.as_object().contains("target"));
    messages.push_back(std::string(v.at("fields").at("message").as_string()));
  }
  // A new database goes through every migration, with one message for each, so this count and the
  // user_version read below have to change together when a migration is added.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "applied db migration"), 15);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "kelvo-core started"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutting down"), 1);
  // Opened only after the core has ended, so the version read is what the finished run left on
  // disk.
  auto db = db::Db::open(data_ / "kelvo.db").value();
  auto conn = db.lock();
  EXPECT_EQ(conn->query_row("PRAGMA user_version", {}, [](const db::Row& r) { return r.int64(0); }).value(), 15);
}

TEST_F(ServeTest, SecondCoreOnTheSameDirectoryIsRefused) {
  CoreProcess first(rt_, serve_args());
  ASSERT_NE(first.port(), 0);
  // run_sync returns once the second core has ended. Both cores ask for port 0, so the refusal
  // cannot come from a port clash, only from the shared folder.
  auto second = process::run_sync(testing::core_command(serve_args()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->out, "");
  // Only the end of the text is compared, as log lines may come before the error.
  EXPECT_TRUE(second->err.ends_with("Error: another kelvo-core is already running for " + data_.string() + "\n"))
      << second->err;
  // The first one is unaffected and still serves.
  EXPECT_TRUE(std::filesystem::exists(data_ / "core.json"));
  // SIGINT here, SIGTERM in the other tests: both have to end in a clean exit with status 0.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait().code, 0);
}

// Three runs on one folder: one stopped cleanly, one killed, and one that has to start in spite of
// what the killed one left. The host id of the first must still be there in the third.
TEST_F(ServeTest, RestartKeepsTheHostAndMigratesNothing) {
  std::string host_id;
  {
    CoreProcess core(rt_, serve_args());
    ASSERT_NE(core.port(), 0);
    host_id = std::string(boost::json::parse(read_file(data_ / "core.json")).at("host_id").as_string());
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait().code, 0);
  }
  {
    // Killed outright: core.json stays behind and the lock goes with the process.
    CoreProcess core(rt_, serve_args());
    ASSERT_NE(core.port(), 0);
    core.signal(SIGKILL);
    // The killed process has to be gone before the next start, because its lock lasts as long as
    // it does.
    core.wait();
    EXPECT_TRUE(std::filesystem::exists(data_ / "core.json"));
  }
  CoreProcess core(rt_, serve_args());
  ASSERT_NE(core.port(), 0);
  EXPECT_EQ(boost::json::parse(read_file(data_ / "core.json")).at("host_id").as_string(), host_id);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
  // The text is that of the third run alone, so zero means that it found the schema already up to
  // date.
  EXPECT_EQ(count_of(core.stderr_text(), "applied db migration"), 0);
  EXPECT_EQ(count_of(core.stderr_text(), "kelvo-core started"), 1);
}

// The JSON log lines of `text` whose message is `message`.
std::vector<boost::json::object> log_lines_with(const std::string& text, std::string_view message) {
  std::vector<boost::json::object> out;
  for (const auto& line : lines_of(text)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Lines that are not JSON objects are passed over. An object without fields.message makes at()
    // throw, which fails the calling test.
    if (ec || !v.is_object()) continue;
    const auto& said = v.at("fields").at("message");
    if (said.is_string() && said.as_string() == message) out.push_back(v.as_object());
  }
  return out;
}

// Has to match the core's message word for word. One test expects it once and another expects it
// zero times; the first is what notices a changed wording, since the zero count would go on
// passing.
constexpr std::string_view kPortGivenUp = "preferred port unavailable; listening on another";

TEST_F(ServeTest, BusyPreferredPortFallsBackAndSaysSo) {
  // Bound and listening for the whole test, so the port is still taken when the core tries it.
  tcp::acceptor taken(rt_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto busy = taken.local_endpoint().port();
  CoreProcess core(rt_, {"serve", "--data-dir", data_.string(), "--port", std::to_string(busy), "--log-json"});
  auto port = core.port();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, busy);
  EXPECT_EQ(boost::json::parse(read_file(data_ / "core.json")).at("port").as_int64(), port);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
  // Whoever expected the preferred port learns why the core is elsewhere.
  auto given_up = log_lines_with(core.stderr_text(), kPortGivenUp);
  ASSERT_EQ(given_up.size(), 1u) << core.stderr_text();
  EXPECT_EQ(given_up[0].at("level"), "WARN");
  const auto& fields = given_up[0].at("fields");
  EXPECT_EQ(fields.at("preferred").to_number<std::int64_t>(), busy);
  EXPECT_EQ(fields.at("port").to_number<std::int64_t>(), port);
  EXPECT_EQ(fields.at("error"), "Address already in use");
  // The start-up line names the port actually bound.
  auto started = log_lines_with(core.stderr_text(), "kelvo-core started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("fields").at("port").to_number<std::int64_t>(), port);
}

TEST_F(ServeTest, OpenFileSoftLimitIsRaisedToTheHardLimit) {
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  // Keeps the halved limit below at 32 or more, so that there are descriptors left to work with.
  ASSERT_GT(given.rlim_max, 64u);
  // The core inherits a low soft limit, as from a login shell.
  rlimit low = given;
  // Stays below the hard limit, so there is something to raise: a hard limit of 4096 gives 1024,
  // one of 1000 gives 500.
  low.rlim_cur = std::min<rlim_t>(given.rlim_max / 2, 1024);
  // The limit belongs to the whole test process and is inherited by a child when it is created. It
  // is lowered just for the start and put back straight after, so this relies on the constructor
  // having created the child by the time it returns.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  CoreProcess core(rt_, serve_args());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  ASSERT_NE(core.port(), 0);

  const auto pid = boost::json::parse(read_file(data_ / "core.json")).at("pid").as_int64();
  std::string soft, hard;
  for (const auto& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/limits"))) {
    if (!line.starts_with("Max open files")) continue;
    // The row's name contains spaces, so it is cut off first; the next two words are then the soft
    // and the hard limit.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(given.rlim_max));
  EXPECT_EQ(hard, std::to_string(given.rlim_max));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
  EXPECT_NE(core.stderr_text().find("raised the open-file limit"), std::string::npos) << core.stderr_text();
  // The default log is text, where a field reads as name=value, for example from=1024.
  EXPECT_NE(core.stderr_text().find("from=" + std::to_string(low.rlim_cur)), std::string::npos);
}

TEST_F(ServeTest, TheServingProcessKeepsItsName) {
  CoreProcess core(rt_, serve_args());
  ASSERT_NE(core.port(), 0);
  // What ps, top, pgrep -x and pkill match: the program's own name, and the
  // program file it runs from.
  const auto pid = std::to_string(boost::json::parse(read_file(data_ / "core.json")).at("pid").as_int64());
  // The kernel cuts this name to 15 characters, which the program's 10 fit into, and the file ends
  // in a newline.
  EXPECT_EQ(read_file("/proc/" + pid + "/comm"), "kelvo-core\n");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe").filename(), "kelvo-core");
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
}

TEST_F(ServeTest, PortPreferenceComesFromTheOptionThenTheEnvironment) {
  // Ports the kernel never hands out by itself, so no other test's server
  // or connection can take them between the check and the core's bind.
  auto free_port = [] {
    auto port = kelvo::testing::quiet_port();
    if (!port) throw std::runtime_error("no free port below the ephemeral range");
    return *port;
  };
  const auto from_env = free_port();
  // Drawn again until it differs from the environment's port; with equal ports the last case could
  // not tell which of the two had won.
  auto from_option = free_port();
  while (from_option == from_env) from_option = free_port();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint16_t preferred;
  };
  // The environment's port is set in every case. The first two show that it is used when no option
  // is given, the last that the option goes before it.
  const Case cases[] = {
      {"serve", {"serve", "--log-json"}, from_env},
      // The bare command is `serve` with its defaults, the environment's
      // preference included.
      {"the bare command", {}, from_env},
      {"serve --port", {"serve", "--port", std::to_string(from_option), "--log-json"}, from_option},
  };
  // The cases share one data folder, so each core has to end before the next starts or the lock
  // would turn the next one away.
  for (const auto& c : cases) {
    CoreProcess core(rt_, c.args,
                     {{"KELVO_DATA_DIR", data_.string()}, {"KELVO_PORT_PREF", std::to_string(from_env)}});
    EXPECT_EQ(core.port(), c.preferred) << c.what;
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait().code, 0) << c.what;
    // Searched as plain text rather than through log_lines_with, since the bare command does not
    // log JSON.
    EXPECT_EQ(count_of(core.stderr_text(), std::string(kPortGivenUp)), 0) << c.what << "\n" << core.stderr_text();
  }
}

TEST_F(ServeTest, StartUpFailureReportsTheCauseAndWritesNothing) {
  // A plain file in the place of the parent folder makes creating the data folder fail for any
  // user, root included, which permission bits would not do.
  kelvo::testing::write_file(tmp_ / "file", "");
  auto out = process::run_sync(
      testing::core_command({"serve", "--data-dir", (tmp_ / "file" / "data").string(), "--port", "0"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->out, "");
  EXPECT_TRUE(out->err.ends_with("Error: creating data dir " + (tmp_ / "file" / "data").string() +
                                 "\n\nCaused by:\n    Not a directory\n"))
      << out->err;

  // A database from a newer core: refused before anything is written.
  std::filesystem::create_directory(data_);
  {
    // Written directly, without a core, so the file holds nothing but the version number. The
    // block closes the database before the core opens it.
    auto db = db::Db::open(data_ / "kelvo.db").value();
    auto conn = db.lock();
    ASSERT_TRUE(conn->execute_batch("PRAGMA user_version = 99"));
  }
  auto newer = process::run_sync(testing::core_command(serve_args()));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->status.code, 1);
  EXPECT_TRUE(newer->err.ends_with("Error: opening database " + (data_ / "kelvo.db").string() +
                                   "\n\nCaused by:\n    database schema v99 is newer than this core (v15); upgrade "
                                   "Kelvo\n"))
      << newer->err;
  EXPECT_FALSE(std::filesystem::exists(data_ / "core.json"));
  // lock_is_free gives false for a missing file, so this also shows that the core had made
  // core.lock before it refused the database, and that the lock went with the process.
  EXPECT_TRUE(lock_is_free(data_ / "core.lock"));
}

// Each broken data folder ends start-up with status 1 and an error that
// names the step and the file, never the bare reason.
TEST_F(ServeTest, StartUpFailuresNameTheStepAndTheFile) {
  namespace fs = std::filesystem;
  // break_it prepares the folder and report gives the expected end of the error. Both take the
  // path because each case runs in a temporary folder of its own, known only inside the loop.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> break_it;
    std::function<std::string(const fs::path&)> report;
  };
  // Makes a folder that is not empty: the "x" inside it keeps it from being swapped for a file by
  // a rename or removed by a plain rmdir. The name is captured by value, as the returned function
  // is called long after this one has ended.
  const auto folder = [](const char* name) { return [name](const fs::path& d) { fs::create_directories(d / name / "x"); }; };
  const Case cases[] = {
      {"kelvo.db is a folder", folder("kelvo.db"),
       [](const fs::path& d) {
         const std::string db = (d / "kelvo.db").string();
         // With two causes the report numbers them from 0; the cases with a single cause show it
         // without a number.
         return "Error: opening database " + db + "\n\nCaused by:\n    0: opening db " + db + "\n    1: Is a directory\n";
       }},
      {"kelvo.db holds garbage",
       [](const fs::path& d) { kelvo::testing::write_file(d / "kelvo.db", std::string(4096, 'x')); },
       [](const fs::path& d) {
         return "Error: opening database " + (d / "kelvo.db").string() + "\n\nCaused by:\n    file is not a database\n";
       }},
      {"logs is a file", [](const fs::path& d) { kelvo::testing::write_file(d / "logs", ""); },
       [](const fs::path& d) { return "Error: creating " + (d / "logs").string() + "\n\nCaused by:\n    File exists\n"; }},
      {"core.lock is a folder", folder("core.lock"),
       [](const fs::path& d) {
         return "Error: opening lock file " + (d / "core.lock").string() + "\n\nCaused by:\n    Is a directory\n";
       }},
      {"core.token is a folder", folder("core.token"),
       [](const fs::path& d) {
         return "Error: writing " + (d / "core.token").string() + "\n\nCaused by:\n    Is a directory\n";
       }},
      {"core.json is a folder", folder("core.json"),
       [](const fs::path& d) {
         return "Error: writing " + (d / "core.json").string() + "\n\nCaused by:\n    Is a directory\n";
       }},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure in this round, as the checks below do not print it
    // themselves.
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    c.break_it(data);
    auto out = process::run_sync(testing::core_command({"serve", "--data-dir", data.string(), "--port", "0"}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 1);
    EXPECT_EQ(out->out, "");
    EXPECT_TRUE(out->err.ends_with(c.report(data))) << out->err;
  }
}

// A leftover temporary file of an earlier run, a symbolic link included,
// neither stops start-up nor is followed.
TEST_F(ServeTest, LeftoverTemporaryFilesDoNotStopStartUp) {
  std::filesystem::create_directories(data_);
  kelvo::testing::write_file(tmp_ / "victim", "keep me");
  // If the core opened core.tmp for writing through the link, the victim's text would change; the
  // check near the end compares it.
  std::filesystem::create_symlink(tmp_ / "victim", data_ / "core.tmp");
  kelvo::testing::write_file(data_ / "settings.tmp", "stale");
  CoreProcess core(rt_, serve_args());
  ASSERT_NE(core.port(), 0) << core.stderr_text();
  EXPECT_EQ(read_file(data_ / "core.token").size(), 64u);
  EXPECT_EQ(boost::json::parse(read_file(data_ / "core.json")).at("version").as_string(), "0.2.4");
  EXPECT_EQ(read_file(tmp_ / "victim"), "keep me");
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
}

// A data folder that others may enter (made by hand, or by an older core)
// is made private at start, and the log says so; what the core makes in it
// is private from the start.
TEST_F(ServeTest, AnOpenDataFolderIsMadePrivate) {
  // The mode is set by a separate chmod because create_directories is subject to the umask, so the
  // result would depend on who runs the test.
  std::filesystem::create_directories(data_);
  ::chmod(data_.c_str(), 0755);
  CoreProcess core(rt_, serve_args());
  ASSERT_NE(core.port(), 0);
  EXPECT_EQ(file_mode(data_), 0700u);
  EXPECT_EQ(file_mode(data_ / "logs"), 0700u);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
  EXPECT_EQ(count_of(core.stderr_text(), "made the data dir private"), 1) << core.stderr_text();
  // The log has to give the mode found, not the new one, so that the owner can see how open the
  // folder was.
  EXPECT_NE(core.stderr_text().find("mode_was=0755"), std::string::npos) << core.stderr_text();

  // Already private: nothing to do, nothing said.
  CoreProcess again(rt_, serve_args());
  ASSERT_NE(again.port(), 0);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait().code, 0);
  EXPECT_EQ(count_of(again.stderr_text(), "made the data dir private"), 0);
}

// A pseudo-terminal for a core's standard error, which the core opens by
// its name: what a person running the core by hand sees. It is read while
// the core runs, so that the core never waits on a full terminal.
class StderrTerminal {
 public:
  // Makes the terminal and the stop pipe, and starts the reader last, because the thread uses both
  // at once. O_NOCTTY keeps the terminal from becoming the test process's own controlling
  // terminal.
  StderrTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    path_ = name;
    reader_ = std::thread([this] { read_until_stopped(); });
  }
  ~StderrTerminal() {
    // The reader has to be joined before the descriptors are closed; it would otherwise poll
    // numbers that are closed or already stand for something else.
    stop();
    for (int fd : {master_, stop_[0], stop_[1]}) ::close(fd);
  }
  const std::filesystem::path& path() const { return path_; }
  // What the terminal showed; complete once every writer has ended.
  const std::string& text() {
    // Joining the reader first is what makes text_ readable here without a lock. Call this only
    // when the core has ended, as nothing is read afterwards.
    stop();
    return text_;
  }

 private:
  // Reads until every holder of the other side has closed it, or until told
  // to stop: then whatever is still there is read without waiting. (Until
  // the core opens the other side, the terminal has nothing to tell.)
  void read_until_stopped() {
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Normally waits without limit for terminal output or the stop byte. Once stopping, only the
      // terminal is asked and with no wait, so a result of 0 means that it is drained. The stop
      // byte is never read from the pipe; leaving the pipe out of the poll keeps it from waking
      // the loop again and again.
      const int n = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Tests for any event, not just POLLIN: when the other side is closed, poll may report only
      // a hang-up. The read then fails, on Linux with EIO, and that ends the loop.
      if (fds[0].revents != 0) {
        char buf[4096];
        const ssize_t got = ::read(master_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        text_.append(buf, static_cast<std::size_t>(got));
      } else {
        // Reached when the terminal had nothing to report and the stop byte woke the poll. One
        // more round picks up what arrived in between.
        stopping = true;
      }
    }
  }
  void stop() {
    // Both text() and the destructor come through here. After the first join the thread is no
    // longer joinable, so later calls do nothing.
    if (!reader_.joinable()) return;
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    reader_.join();
  }

  int master_ = -1;
  int stop_[2] = {-1, -1};
  std::filesystem::path path_;
  std::string text_;  // written by the reader until it is joined
  std::thread reader_;
};

// Colour is for a person at a terminal who has not turned it off; a log
// that goes to a file or a pipe is read later, where escapes are noise.
TEST_F(ServeTest, TextLogIsColouredOnlyOnATerminalUnlessNoColorIsSet) {
  enum class Stderr { terminal, file, pipe };
  // Indexed by the value of Stderr, so the names have to stay in the order of the enumerators.
  constexpr const char* kShown[] = {"terminal", "file", "pipe"};
  struct Case {
    Stderr to;
    const char* no_color;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, so the second row still expects colour.
  const Case cases[] = {
      {Stderr::terminal, nullptr, true},
      {Stderr::terminal, "", true},
      {Stderr::terminal, "1", false},
      {Stderr::file, nullptr, false},
      {Stderr::pipe, nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string shown =
        std::string(kShown[static_cast<int>(c.to)]) + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)");
    process::EnvPairs env;
    // A null pointer leaves the variable out, while "" passes it on with an empty value; the two
    // are separate cases.
    if (c.no_color) env.emplace_back("NO_COLOR", c.no_color);
    auto command = testing::core_command(serve_args(), env);
    // Declared outside the core's block so that the terminal outlives the core writing to it. It
    // is filled only for the terminal case.
    std::optional<StderrTerminal> terminal;
    const auto log_file = tmp_ / "stderr.log";
    std::filesystem::remove(log_file);
    if (c.to == Stderr::terminal) command.stderr_file = terminal.emplace().path();
    if (c.to == Stderr::file) command.stderr_file = log_file;
    std::string err;
    {
      CoreProcess core(rt_, command);
      ASSERT_NE(core.port(), 0) << shown;
      core.signal(SIGTERM);
      EXPECT_EQ(core.wait().code, 0) << shown;
      // Read after wait(), when the core no longer writes, so the text is complete.
      if (c.to == Stderr::terminal) err = terminal->text();
      if (c.to == Stderr::file) err = read_file(log_file);
      if (c.to == Stderr::pipe) err = core.stderr_text();
    }
    EXPECT_EQ(err.find('\x1b') != std::string::npos, c.coloured) << shown << "\n" << err;
    // Looked for in coloured output too, so no escape may fall between the target, the message and
    // the name of its first field.
    EXPECT_NE(err.find("kelvo_core: kelvo-core started port="), std::string::npos) << shown << "\n" << err;
  }
}

TEST_F(ServeTest, LogFilterComesFromTheEnvironmentOrFallsBackWhole) {
  struct Case {
    const char* filter;
    bool started_shown;  // the info line "kelvo-core started"
    bool migrations_shown;  // info lines of kelvo_core::db
  };
  // A directive for a target goes before the general level: with "warn,kelvo_core::db=info" the
  // migrations are shown while the start-up line, whose target is kelvo_core, is not.
  const Case cases[] = {
      {"warn", false, false},
      {"warn,kelvo_core::db=info", false, true},
      {"info,kelvo_core::db=error", true, false},
      {"warn,kelvo_core=loud", true, true},  // one bad directive: the default, silently
      {"debug", true, true},
  };
  for (const auto& c : cases) {
    // Each case needs a folder of its own: migrations run only on a new database, so with a shared
    // one just the first case could log them.
    TempDir dir;
    CoreProcess core(rt_, {"serve", "--data-dir", (dir / "d").string(), "--port", "0"},
                     {{"KELVO_LOG", c.filter}, {"NO_COLOR", "1"}});
    ASSERT_NE(core.port(), 0) << c.filter;
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait().code, 0);
    const auto& err = core.stderr_text();
    EXPECT_EQ(err.find("kelvo-core started") != std::string::npos, c.started_shown) << c.filter << "\n" << err;
    EXPECT_EQ(err.find("applied db migration") != std::string::npos, c.migrations_shown) << c.filter;
    EXPECT_EQ(err.find("filter"), std::string::npos) << "nothing is said about the filter";
  }
}

// A raw HTTP/1.1 exchange on a new connection; gives what the core sent
// back up to the end of the answer's header.
std::string http_exchange(tcp::socket& s, const std::string& request) {
  asio::write(s, asio::buffer(request));
  std::string got;
  char buf[1024];
  // Searches all the text so far, because the blank line that ends the header may be split over
  // two reads. The last read may also bring bytes from beyond the header; they are returned with
  // the rest, and the WebSocket test depends on that.
  while (got.find("\r\n\r\n") == std::string::npos) {
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    // A connection that ends early gives back what had arrived, and the caller's check of the
    // status line then fails and prints it.
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

TEST_F(ServeTest, ShutdownEndpointStopsTheCoreForTheMasterTokenHolder) {
  CoreProcess core(rt_, serve_args());
  auto port = core.port();
  ASSERT_NE(port, 0);
  auto token = read_file(data_ / "core.token");
  EXPECT_EQ(file_mode(data_ / "core.token"), 0600u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  auto answer = http_exchange(s, "POST /api/v1/system/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 202")) << answer;
  // No signal is sent, so the request alone has to end the process. This side keeps its connection
  // open meanwhile, and that must not hold up the exit.
  EXPECT_EQ(core.wait().code, 0);
  EXPECT_EQ(count_of(core.stderr_text(), "shutdown requested via API"), 1);
  // This message belongs to the stop by signal, where the first test expects it once. A stop
  // through the API logs its own message instead.
  EXPECT_EQ(count_of(core.stderr_text(), "shutting down"), 0);
  EXPECT_FALSE(std::filesystem::exists(data_ / "core.json"));
}

// A WebSocket client is sent a close frame when shutdown begins; one that
// never answers it cannot hold the exit: the closing handshake's own limit
// or the 10 s drain deadline, whichever comes first, ends it.
TEST_F(ServeTest, ShutdownClosesWebSocketsAndDrainHasADeadline) {
  CoreProcess core(rt_, serve_args());
  auto port = core.port();
  ASSERT_NE(port, 0);
  auto token = read_file(data_ / "core.token");
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  auto answer = http_exchange(
      s, "GET /api/v1/ws/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  // Frames may have arrived together with the header, so whatever follows the blank line is kept
  // as the start of the stream.
  std::string frames = answer.substr(answer.find("\r\n\r\n") + 4);

  core.signal(SIGTERM);
  // Server frames are unmasked: opcode in the low bits of the first byte.
  bool closed = false;
  char buf[4096];
  while (!closed) {
    // Each round goes through the collected bytes again from the first frame. A frame that is not
    // all there yet breaks the inner loop, and the next read adds to it.
    std::size_t pos = 0;
    while (pos + 2 <= frames.size()) {
      auto b0 = static_cast<unsigned char>(frames[pos]);
      // The low seven bits of the second byte are the length, unless they are 126: then the next
      // two bytes hold it, high byte first. For example 0x01 0x2C gives 300, and the payload
      // starts at byte 4 instead of 2.
      std::size_t len = static_cast<unsigned char>(frames[pos + 1]) & 0x7F, head = 2;
      if (len == 126) {
        if (pos + 4 > frames.size()) break;
        len = (static_cast<unsigned char>(frames[pos + 2]) << 8) | static_cast<unsigned char>(frames[pos + 3]);
        head = 4;
      }
      if (pos + head + len > frames.size()) break;
      // Opcode 8 is the close frame: a first byte of 0x88 masked with 0x0F gives 8.
      if ((b0 & 0x0F) == 0x8) closed = true;
      pos += head + len;
    }
    if (closed) break;
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    frames.append(buf, n);
  }
  EXPECT_TRUE(closed) << "no close frame before the connection ended";
  // The client neither answers the close nor goes away.
  EXPECT_EQ(core.wait().code, 0) << core.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(data_ / "core.json"));
}

TEST_F(ServeTest, RecoveryResetsSessionsLeftRunning) {
  {
    // The first run is there to create the schema that the inserts below need, and to show that
    // nothing is reported when no session was left over.
    CoreProcess first(rt_, serve_args());
    ASSERT_NE(first.port(), 0);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait().code, 0);
    EXPECT_EQ(count_of(first.stderr_text(), "sessions from a previous run"), 0);
  }
  {
    auto db = db::Db::open(data_ / "kelvo.db").value();
    auto conn = db.lock();
    // The project goes in first, as the sessions refer to it by its id.
    ASSERT_TRUE(conn->execute("INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'P', '/p', 1)"));
    // Two of the three sessions look as if a core had died while they were active; the idle one
    // must not be counted, hence the 2 expected at the end.
    for (auto [id, status] : {std::pair<const char*, const char*>{"a", "running"}, {"b", "waiting_for_input"},
                              {"c", "idle"}}) {
      // ?1 is used twice, so the id also serves as the hook token and each row gets a different
      // one.
      ASSERT_TRUE(conn->execute(
          "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, status, "
          "hook_token, created_at, updated_at) VALUES (?1, 'p', 't', 's', 'shell', 'terminal', 'b', 'main', '/w', "
          "?2, ?1, 1, 1)",
          {db::Value(id), db::Value(status)}));
    }
  }
  CoreProcess core(rt_, serve_args({"--log-json"}));
  ASSERT_NE(core.port(), 0);
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait().code, 0);
  std::string recovered;
  for (const auto& line : lines_of(core.stderr_text())) {
    // Parsed without an error code, so a line that is not JSON throws and fails the test.
    auto v = boost::json::parse(line);
    if (v.at("fields").at("message") == "sessions from a previous run marked idle") {
      // Serialising keeps the type visible: the number gives 2, whereas a string would come out in
      // quotes and not match. If the message never appears, the text stays empty and the check
      // fails as well.
      recovered = boost::json::serialize(v.at("fields").at("recovered"));
    }
  }
  EXPECT_EQ(recovered, "2") << core.stderr_text();
}

}  // namespace
}  // namespace kelvo::corebin
