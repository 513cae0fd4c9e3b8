/*
 * Runs a Python fake server as a child process and makes short-lived TLS certificates with
 * openssl. The test and the server share one folder: the script goes in as script.json, the port
 * comes back through the file that holds the child's standard output, and requests come back as
 * lines of requests.jsonl. The constructor therefore writes the script and an empty log before it
 * forks, then polls the port file. Reading requests needs only the log, so it still works after
 * the server has been stopped.
 */
#include "e2e/support/fake_account.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <stdexcept>

#include "e2e/support/run.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;
using kelvo::testing::eventually;
using kelvo::testing::read_file;
using kelvo::testing::write_file;

TestAuthority TestAuthority::make(const fs::path& dir) {
  fs::create_directories(dir);
  TestAuthority t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
  // The order matters: the authority's key and certificate come first, then the server's key and
  // signing request, then the signature that needs both. The name localhost enters the certificate
  // in the last step, through ext.cnf.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "ca.key").string(), "-out", t.ca.string(), "-days", "1", "-subj", "/CN=Kelvo test authority",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       t.key.string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", t.ca.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", t.cert.string(), "-days", "1", "-extfile",
       (dir / "ext.cnf").string()},
  };
  for (const auto& argv : steps) {
    auto r = run(argv, dir);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.out);
  }
  return t;
}

FakeAccount::FakeAccount(fs::path dir, const std::string& script, const std::optional<TestAuthority>& tls)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  this->script(script);
  write_file(dir_ / "requests.jsonl", "");
  std::vector<std::string> argv{"python3", (fs::path(KELVO_TEST_FIXTURES) / "fake-account" / "fake-account-server").string(),
                                "--script", (dir_ / "script.json").string(), "--log",
                                (dir_ / "requests.jsonl").string()};
  if (tls) {
    argv.insert(argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
  }
  // These pointers refer to the strings in argv, so argv must not change from here on. Building
  // them before the fork leaves the child only plain system calls to make.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const fs::path out = dir_ / "port";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open the fake account server's output files");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after it was set. If the parent went before
    // that, the child already has another parent, and it leaves here instead of staying behind.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) throw std::runtime_error("cannot start the fake account server");
  bool up = eventually([&] {
    std::string text = read_file(out);
    // The port counts only once its newline is there: a look in mid-write could otherwise take 43
    // for 43127.
    if (text.find('\n') != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(text));
      return true;
    }
    int status = 0;
    // A child that has exited ends the wait early, with port_ still 0, which the check below
    // treats as a failed start.
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  });
  if (!up || port_ == 0) {
    // A constructor that throws does not get its destructor run, so the child has to be ended
    // here.
    stop();
    throw std::runtime_error("the fake account server did not start: " + read_file(dir_ / "stderr"));
  }
}

FakeAccount::~FakeAccount() { stop(); }

void FakeAccount::stop() {
  // Makes a repeated stop harmless, and keeps -1 away from kill, which would take it as every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void FakeAccount::script(const std::string& script) const {
  // Whole or not at all: the fake may read it at any moment.
  write_file(dir_ / "script.tmp", script);
  fs::rename(dir_ / "script.tmp", dir_ / "script.json");
}

std::vector<boost::json::object> FakeAccount::requests() const {
  std::vector<boost::json::object> out;
  const std::string text = read_file(dir_ / "requests.jsonl");
  std::size_t at = 0;
  // Takes only lines that end in a newline; a record still being written stays for the next call.
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(boost::json::parse(text.substr(at, end - at)).as_object());
  }
  return out;
}

std::vector<boost::json::object> FakeAccount::requests(const std::string& method, const std::string& path) const {
  std::vector<boost::json::object> out;
  for (auto& r : requests()) {
    if (r.at("method").as_string() == method && r.at("path").as_string() == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelvo::e2e
