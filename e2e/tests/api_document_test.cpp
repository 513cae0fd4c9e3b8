// The API document against the server's real answers. Every operation is
// sent what its guards and input readers refuse, and each answer must be
// the one the document declares for it, with its media type. Then a
// validating proxy built by others (the npm `@stoplight/prism-cli`,
// installed by scripts/install-deps) reads the document that `kelvo-core
// openapi` prints, stands between a client and the core, and reports every
// answer that the document does not allow, the refusals included. A client
// generated from the document meets the same rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include <stdexcept>

#include <boost/json.hpp>

#include "e2e/support/api_document.h"
#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// `prism proxy` on a port of its own choosing, forwarding to the core on
// loopback. It forwards every request, those the document does not allow
// too, and passes every answer on; what it finds against the document (of
// the request or of the answer) it names in an `sl-violations` header, a
// JSON list of findings whose `location` starts with "request" or
// "response".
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
                                  "--host", "127.0.0.1", "--port", "0"};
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

constexpr const char* kNoSuchId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The target of an operation: its path with every parameter given `value`,
// and its required query parameters given "x".
std::string target_of(const std::string& path, const json::object& op, const std::string& value) {
  std::string target = std::regex_replace(path, std::regex(R"(\{[^}/]+\})"), value);
  std::string query;
  if (const auto* params = op.if_contains("parameters")) {
    for (const auto& p : params->as_array()) {
      if (p.at("in") != "query" || p.at("required") != true) continue;
      query += (query.empty() ? "?" : "&") + std::string(p.at("name").as_string()) + "=x";
    }
  }
  return target + query;
}

bool has_parameter(const json::object& op, const char* in) {
  const auto* params = op.if_contains("parameters");
  if (params == nullptr) return false;
  for (const auto& p : params->as_array()) {
    if (p.at("in") == in) return true;
  }
  return false;
}

std::string first_query(const json::object& op) {
  for (const auto& p : op.at("parameters").as_array()) {
    if (p.at("in") == "query") return std::string(p.at("name").as_string());
  }
  return "";
}

class ApiDocumentTest : public CoreTest {};

// What stands before every handler, and what reading each declared input
// refuses, for every operation of the document: each answer is the status
// expected, in its media type, and (through the fixture) one the document
// declares for that operation.
TEST_F(ApiDocumentTest, EveryOperationRefusesItsGuardsAndInputsAsDeclared) {
  const Http anonymous = core->anonymous();
  const std::string text = "text/plain; charset=utf-8";
  const std::string problem = "application/problem+json";
  int operations = 0;
  for (const auto& [path, item] : ApiDocument::printed().json().at("paths").as_object()) {
    for (const auto& [slot, value] : item.as_object()) {
      const json::object& op = value.as_object();
      std::string method(slot);
      for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string target = target_of(std::string(path), op, kNoSuchId);
      const std::string what = method + " " + std::string(path);
      auto expect = [&](const Reply& r, int status, const std::string& type, const std::string& start,
                        const std::string& why) {
        EXPECT_EQ(r.status, status) << what << ", " << why << ": " << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), type) << what << ", " << why;
        EXPECT_EQ(r.body.substr(0, start.size()), start) << what << ", " << why;
      };
      ++operations;

      if (op.contains("security")) {
        expect(anonymous.send(method, target), 401, problem, "", "without a token");
      }
      expect(api->send(method, target, std::nullopt, {{"Origin", "http://elsewhere.example"}}), 403, problem, "",
             "from another site");
      if (has_parameter(op, "path")) {
        expect(api->send(method, target_of(std::string(path), op, "%FF")), 400, text,
               "Invalid URL: Invalid UTF-8 in `", "a path that is not UTF-8");
      }
      if (has_parameter(op, "query")) {
        const std::string name = first_query(op);
        const std::string twice = target + (target.find('?') == std::string::npos ? "?" : "&") + name + "=1&" +
                                  name + "=1";
        expect(api->send(method, twice), 400, text, "Failed to deserialize query string: ", "a query that does not fit");
      }
      const auto* body = op.if_contains("requestBody");
      if (body != nullptr && body->at("content").as_object().contains("application/json")) {
        expect(api->send(method, target, std::string("x"), {{"Content-Type", "text/plain"}}), 415, text,
               "Expected request with `Content-Type: application/json`", "a body that is not JSON");
        expect(api->send(method, target, std::string("{"), {{"Content-Type", "application/json"}}), 400, text,
               "Failed to parse the request body as JSON: ", "JSON that is not well-formed");
        expect(api->send(method, target, std::string("7"), {{"Content-Type", "application/json"}}), 422, text,
               "Failed to deserialize the JSON body into the target type: ", "JSON of another shape");
      }
    }
  }
  EXPECT_EQ(operations, 89);

  // Over the body limit, before the body is read.
  auto huge = api->send("PUT", "/api/v1/settings", std::string(27'262'977, ' '),
                        {{"Content-Type", "application/json"}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");
}

// The findings of the proxy, each with where it was found.
struct Finding {
  std::string location;  // "request" or "response", then the place
  std::string message;
};

std::vector<Finding> findings_of(const Reply& r) {
  std::vector<Finding> out;
  const auto header = r.header("sl-violations");
  if (!header) return out;
  boost::system::error_code ec;
  const auto list = json::parse(*header, ec);
  if (ec || !list.is_array()) return {{"response", "unreadable findings: " + *header}};
  for (const auto& v : list.as_array()) {
    std::string where;
    for (const auto& part : v.at("location").as_array()) {
      if (!where.empty()) where += ".";
      where += part.is_string() ? std::string(part.as_string()) : json::serialize(part);
    }
    out.push_back({where, std::string(v.at("message").as_string())});
  }
  return out;
}

TEST_F(ApiDocumentTest, RealAnswersAndRefusalsPassAValidatingProxy) {
  const fs::path document = tmp / "openapi.json";
  write_file(document, ApiDocument::printed().text());
  Proxy proxy(tmp.path(), document, core->port());
  const Http through(proxy.port(), core->token());
  const Http anonymous(proxy.port(), "");

  // A request the document allows: no finding at all.
  auto expect = [&](const Reply& r, int status, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_FALSE(r.header("sl-violations")) << what << ": " << r.header("sl-violations").value_or("");
  };
  // A request the core refuses: the proxy may find fault with the request,
  // as the core does, but never with the answer.
  auto refused = [&](const Reply& r, int status, const std::string& type, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), type) << what;
    for (const auto& f : findings_of(r)) {
      EXPECT_FALSE(f.location.starts_with("response")) << what << ": " << f.location << ": " << f.message;
    }
  };
  const std::string problem = "application/problem+json";
  const std::string text = "text/plain; charset=utf-8";

  // Raw bytes, not JSON and not text.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  auto uploaded = through.send("POST", "/api/v1/uploads?name=shot.png", png,
                               {{"Content-Type", "application/octet-stream"}});
  expect(uploaded, 200, "upload");
  // The bytes are taken whatever type the client names them.
  expect(through.send("POST", "/api/v1/uploads?name=other.png", png, {{"Content-Type", "image/png"}}), 200,
         "an upload named as an image");
  const std::string id = uploaded.status == 200 ? text_of(uploaded.json(), "id") : "";
  expect(through.get("/api/v1/uploads/" + id + "/shot.png"), 200, "an attached file");
  auto missing = through.get(std::string("/api/v1/uploads/") + kNoSuchId + "/shot.png");
  expect(missing, 404, "a missing file");
  EXPECT_EQ(missing.header("content-type").value_or(""), problem);

  // A session marked read (no content); its archive refused as a problem
  // document while the worktree holds unsaved work, then done once it is
  // clean; neither archive call has a body.
  auto project = add_project("repo");
  const std::string pid = text_of(project, "id");
  auto created = create_session(json::serialize(json::object{{"project_id", pid}, {"agent", "shell"}}));
  const std::string sid = text_of(created, "id");
  const fs::path worktree = text_of(created, "worktree_path");
  wait_session(sid, [](const json::object& s) { return text_of(s, "status") != "setting_up"; }, "set up");
  expect(through.post_empty("/api/v1/sessions/" + sid + "/read"), 204, "marked read");
  write_file(worktree / "scratch.txt", "unsaved\n");
  refused(through.post_empty("/api/v1/sessions/" + sid + "/archive"), 409, problem, "an archive refused");
  fs::remove(worktree / "scratch.txt");
  expect(through.post_empty("/api/v1/sessions/" + sid + "/archive"), 204, "an archive");

  // One refusal of each kind, spread over the families of operations.
  const std::string unknown = kNoSuchId;
  const HeaderList json_type{{"Content-Type", "application/json"}};
  const HeaderList elsewhere{{"Origin", "http://elsewhere.example"}};
  refused(anonymous.get("/api/v1/sessions"), 401, problem, "sessions without a token");
  refused(anonymous.get("/api/v1/projects/" + pid + "/board"), 401, problem, "a board without a token");
  refused(through.send("GET", "/api/v1/health", std::nullopt, elsewhere), 403, problem, "the probe from elsewhere");
  refused(through.send("POST", "/api/v1/teams", std::string("{}"), {{"Content-Type", "application/json"},
                                                                    {"Origin", "http://elsewhere.example"}}),
          403, problem, "a team from elsewhere");
  refused(through.get("/api/v1/sessions?include_archived=yes"), 400, text, "a query that does not fit");
  refused(through.send("POST", "/api/v1/uploads", std::string("abc"), {{"Content-Type", "application/octet-stream"}}),
          400, text, "an upload without a name");
  refused(through.send("POST", "/api/v1/projects", std::string(R"({"path":"/no/such/folder"})"), json_type), 400,
          problem, "a project that is no repository");
  refused(through.send("PUT", "/api/v1/settings", std::string(R"({"editor":"vim"})"), json_type), 400, problem,
          "an editor not offered");
  refused(through.get("/api/v1/account/orgs/short/teams"), 400, problem, "a company id that is none");
  refused(through.get("/api/v1/teams/" + unknown), 404, problem, "a team that is not there");
  refused(through.get("/api/v1/cards/" + unknown + "/comments"), 404, problem, "a card that is not there");
  refused(through.get("/api/v1/agents?project_id=" + unknown), 404, problem, "agents of no project");
  refused(through.send("POST", "/api/v1/sessions/" + sid + "/checkpoints/1/restore"), 404, problem,
          "a checkpoint that is not there");
  refused(through.send("POST", "/api/v1/projects", std::string(R"({"path":"/tmp"})"), {{"Content-Type", "text/plain"}}),
          415, text, "a project in plain text");
  refused(through.send("PUT", "/api/v1/sessions/" + sid + "/title", std::string("{}"), json_type), 422, text,
          "a title without its field");
  refused(through.send("POST", "/api/v1/teams", std::string("{}"), json_type), 422, text, "a team of nothing");
  refused(through.send("DELETE", "/api/v1/teammates/" + unknown), 404, problem, "a teammate that is not there");
  refused(through.send("DELETE", "/api/v1/projects/" + unknown), 404, problem, "a project that is not there");

  if (HasFailure()) ADD_FAILURE() << "the proxy's log:\n" << proxy.log();
}

}  // namespace
}  // namespace kelvo::e2e
