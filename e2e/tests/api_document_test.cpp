// The API document against the server's real answers: a validating proxy
// built by others (the npm `@stoplight/prism-cli`, installed by
// scripts/install-deps) reads the document that `kelvo-core openapi`
// prints, stands between a client and the core, and reports every request
// or answer that the document does not allow. A client generated from the
// document meets the same rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// `prism proxy --errors` on a port of its own choosing, forwarding to the
// core on loopback. A request the document does not allow is answered 422
// (or 401) by the proxy itself; an answer the document does not allow
// becomes a 500; either way the reply carries an `sl-violations` header.
class Proxy {
 public:
  Proxy(const fs::path& base, const fs::path& document, std::uint16_t upstream) : log_(base / "prism.log") {
    const fs::path cli = fs::path(KELVO_SOURCE_DIR) / ".deps/node/node_modules/@stoplight/prism-cli/dist/index.js";
    if (!fs::exists(cli)) {
      throw std::runtime_error("the validating proxy (expected at " + cli.string() +
                               ") is missing: run scripts/install-deps");
    }
    std::vector<std::string> argv{"node",   cli.string(), "proxy", document.string(),
                                  "http://127.0.0.1:" + std::to_string(upstream),
                                  "--errors", "--host", "127.0.0.1", "--port", "0"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs = environment_with({{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}});
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in_fd < 0 || out_fd < 0) throw std::runtime_error("cannot open the proxy's log");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    const int spawn_error = pid_ < 0 ? errno : 0;
    ::close(in_fd);
    ::close(out_fd);
    if (spawn_error) throw std::runtime_error(std::string("cannot start node: ") + std::strerror(spawn_error));

    // It names the port it bound once it listens; a proxy that ends first
    // (a document it cannot read, a port taken under it) ends the wait.
    static const std::regex listening(R"(Prism is listening on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    bool ended = false;
    eventually([&] {
      const std::string text = read_file(log_);
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        return true;
      }
      int status = 0;
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return ended;
    }, std::chrono::seconds(120));
    if (ended) pid_ = -1;
    if (port_ == 0) throw std::runtime_error("the proxy did not start; its log:\n" + read_file(log_));
  }
  ~Proxy() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class ApiDocumentTest : public CoreTest {};

TEST_F(ApiDocumentTest, RealAnswersPassAValidatingProxy) {
  const fs::path document = tmp / "openapi.json";
  const auto printed = run({KELVO_CORE_BIN, "openapi"}, tmp.path());
  ASSERT_EQ(printed.exit_code, 0) << printed.out;
  write_file(document, printed.out);
  Proxy proxy(tmp.path(), document, core->port());
  const Http through(proxy.port(), core->token());

  auto expect = [&](const Reply& r, int status, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_FALSE(r.header("sl-violations")) << what << ": " << r.header("sl-violations").value_or("");
  };

  // Raw bytes, not JSON and not text.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  auto uploaded = through.send("POST", "/api/v1/uploads?name=shot.png", png,
                               {{"Content-Type", "application/octet-stream"}});
  expect(uploaded, 200, "upload");
  const std::string id = uploaded.status == 200 ? text_of(uploaded.json(), "id") : "";
  expect(through.get("/api/v1/uploads/" + id + "/shot.png"), 200, "an attached file");
  auto missing = through.get("/api/v1/uploads/01ARZ3NDEKTSV4RRFFQ69G5FAV/shot.png");
  expect(missing, 404, "a missing file");
  EXPECT_EQ(missing.header("content-type").value_or(""), "application/problem+json");

  // A session marked read (no content); its archive refused as a problem
  // document while the worktree holds unsaved work, then done once it is
  // clean; neither archive call has a body.
  auto project = add_project("repo");
  auto created = create_session(
      json::serialize(json::object{{"project_id", text_of(project, "id")}, {"agent", "shell"}}));
  const std::string sid = text_of(created, "id");
  const fs::path worktree = text_of(created, "worktree_path");
  wait_session(sid, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
  expect(through.post_empty("/api/v1/sessions/" + sid + "/read"), 204, "marked read");
  write_file(worktree / "scratch.txt", "unsaved\n");
  auto refused = through.post_empty("/api/v1/sessions/" + sid + "/archive");
  expect(refused, 409, "an archive refused");
  EXPECT_EQ(refused.header("content-type").value_or(""), "application/problem+json");
  fs::remove(worktree / "scratch.txt");
  expect(through.post_empty("/api/v1/sessions/" + sid + "/archive"), 204, "an archive");

  if (HasFailure()) ADD_FAILURE() << "the proxy's log:\n" << proxy.log();
}

}  // namespace
}  // namespace kelvo::e2e
