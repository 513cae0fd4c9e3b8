// The API under load, against the built kelvo-core:
//
// - BM_SessionListWrk: GET /api/v1/sessions with 1,000 stored sessions,
//   driven by wrk (2 threads, 16 connections, 10 s); reports requests/s.
//   The web UI refetches this list on every event, so it must stay cheap.
// - BM_SessionListOne: the same request, one at a time from one client.
// - BM_MemoryPerShell: resident memory of the core process alone (its
//   shells are its children and not counted) holding live shell sessions,
//   as bench/support/shell_memory.h reads it: the steady cost per added
//   shell (`kb_per_shell`, (RSS at 510 − RSS at 110) / 400) and the fixed
//   cost (`fixed_kb`, RSS at 110 − 110 × that), beside a tmux server given
//   as many shells in the same run (`tmux_` figures; `ratio` and
//   `fixed_ratio` are the core's over tmux's). Without tmux those columns
//   are left out and the label says so. Read beside it: `settle_s_N`, how
//   long the batch up to N shells took to come to rest, and `threads_N`,
//   the core's threads at each reading. The core's replay of recent events
//   (bounded by count) is filled before the burst, so that it counts in
//   the fixed cost, as the other bounded caches do.
// - BM_SessionListVsBare/N: the same request with N stored sessions on one
//   keep-alive connection, beside a bare loopback server in this process
//   that answers the identical bytes (the core's own header block and body)
//   to the same client; `of_bare` is the bare time over the core's.
// - BM_ListAfterAChangeVsBare/N: a rename of one of N stored sessions and
//   the list fetched after it, against the bare server answering both with
//   the core's bytes: the list a client refetches after each change.
// - BM_ListAfterAStatusChangeVsBare/N: the same with a status change that
//   an agent's hook reports instead of the rename.
// - BM_HealthVsBare: the same pairing for a body of a few bytes: the fixed
//   cost of one exchange with the core.
// - BM_FirstListAfterStart: the first list of a core just started over
//   10,000 stored sessions as a client sees it, from exec of the program to
//   the last byte of the answer, beside a bare server program started the
//   same way that answers the core's bytes; `start_ms` is the part until
//   the core's listening line.
//
// - BM_BoardOfDoneCards: what the core holds once a board has done 100
//   cards: five developers work Ready cards in chat sessions of the fake
//   Claude Code, each card approved as it reaches Review, until all are
//   done and every reflection turn the approvals asked for has ended.
//   Then the agent processes still running under the core
//   (`agent_processes`), the core's open descriptors beyond those it held
//   before the first card (`extra_fds`), and its resident memory
//   (`rss_mb`); `s` is how long the 100 cards took.
//
// Run: build/bench/api/api_bench (wrk must be on the PATH for the first).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/paired.h"
#include "bench/support/shell_memory.h"
#include "bench/support/tmux_shells.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/process/process_table.h"
#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "e2e/support/run.h"
#include "testing/support/temp_dir.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error("sqlite: " + m);
  }
}

// The seeded sessions' ids: this and their number in 18 digits.
constexpr const char* kSeededIdPrefix = "01JBENCH";

// The hook token of the `n`th seeded session (see `seed_sessions`).
std::string seeded_hook_token(int n) {
  char token[80];
  std::snprintf(token, sizeof token, "%064d", n);
  return token;
}

// Writes `count` idle terminal sessions of `project_id` straight into the
// stopped core's database, as creation would have left them.
void seed_sessions(const fs::path& db_file, const std::string& project_id, const fs::path& worktrees, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + db_file.string());
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO session(id, project_id, owner_ref, title, slug, prompt, agent, model, branch, "
                     "base_ref, base_commit, worktree_path, status, hook_token, created_at, updated_at, mode, "
                     "permission_mode, ports_json) VALUES (?1, ?2, '', ?3, ?4, ?5, 'shell', NULL, ?6, 'main', NULL, "
                     "?7, 'idle', ?8, ?9, ?9, 'terminal', 'acceptEdits', ?10)",
                     -1, &st, nullptr);
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%s%018d", kSeededIdPrefix, i);
    const std::string slug = "fix-the-thing-number-" + std::to_string(i);
    const std::string title = "Fix the thing number " + std::to_string(i);
    const std::string token = seeded_hook_token(i);
    std::string ports = "[";
    for (int p = 0; p < 10; ++p) ports += (p ? "," : "") + std::to_string(40000 + i * 10 + p);
    ports += "]";
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, project_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, slug.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, ("Please " + title + " and add a test for it").c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, ("kelvo/" + slug).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, (worktrees / slug).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, token.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 9, 1'700'000'000'000LL + i);
    sqlite3_bind_text(st, 10, ports.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// A stopped core's data folder with one project and `count` stored
// sessions.
void seed_core(const fs::path& base, int count) {
  auto root = make_repo(base / "repo");
  std::string project_id;
  {
    Core first(base);
    auto r = first.http().post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    if (r.status != 200) throw std::runtime_error("register: " + r.body);
    project_id = std::string(r.json().at("id").as_string());
    first.stop();
  }
  seed_sessions(base / "data" / "kelvo.db", project_id, base / "data" / "worktrees", count);
}

// A core with one project and `count` stored sessions, made once per run.
struct ListFixture {
  TempDir tmp;
  std::unique_ptr<Core> core;

  explicit ListFixture(int count) {
    seed_core(tmp.path(), count);
    core = std::make_unique<Core>(tmp.path());
    auto check = core->http().get("/api/v1/sessions");
    if (check.status != 200 || check.json().as_array().size() != static_cast<std::size_t>(count)) {
      throw std::runtime_error("the seeded list did not come back: " + std::to_string(check.status));
    }
  }

  static ListFixture& get(int count = 1000) {
    static std::map<int, std::unique_ptr<ListFixture>> made;
    auto& f = made[count];
    if (!f) f = std::make_unique<ListFixture>(count);
    return *f;
  }
};

int tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The one client of both servers: HTTP/1.1 GETs on one keep-alive
// connection (opened by the first), reading each answer whole by its
// Content-Length.
class KeepAliveClient {
 public:
  KeepAliveClient(std::uint16_t port, const std::string& token, const std::string& target = "/api/v1/sessions")
      : target_(target) {
    retarget(port, token);
    // Touched once here, so that no answer pays for first-time page
    // faults on the client's side.
    for (std::string* s : {&buf_, &body_}) {
      s->resize(16u << 20);
      s->clear();
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // One exchange; the answer's header block and body are kept until the
  // next one.
  void get() { exchange(request_); }
  // The same with a request of the caller's (a whole HTTP/1.1 request).
  void exchange(std::string_view request) {
    if (fd_ < 0) fd_ = tcp_connect(port_);
    send_all(fd_, request);
    buf_.clear();
    std::size_t head_end = std::string::npos;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    head_.assign(buf_, 0, head_end + 4);
    const std::size_t length = head_.rfind("HTTP/1.1 204", 0) == 0 ? 0 : content_length(head_);
    while (buf_.size() < head_end + 4 + length) fill();
    body_.assign(buf_, head_end + 4, length);
    if (head_.rfind("HTTP/1.1 200", 0) != 0 && head_.rfind("HTTP/1.1 204", 0) != 0) {
      throw std::runtime_error("answer: " + head_);
    }
  }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

  // Another server (or token): the next exchange opens a new connection.
  void retarget(std::uint16_t port, const std::string& token) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = port;
    request_ = "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) request_ += "Authorization: Bearer " + token + "\r\n";
    request_ += "\r\n";
  }

 private:
  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("no content-length: " + head);
    return std::stoul(lower.substr(at + 17));
  }
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  std::string target_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::string request_;
  std::string buf_;
  std::string head_;
  std::string body_;
};

// A bare loopback server answering every request with `answer` as it is
// (one thread per connection, blocking sockets); given several answers, a
// connection's requests get them in turn.
class BareServer {
 public:
  explicit BareServer(std::string answer) : BareServer(std::vector<std::string>{std::move(answer)}) {}
  explicit BareServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bare server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BareServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    std::size_t next = 0;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      bool failed = false;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        // A request's body, if any, is its Content-Length bytes after the
        // header block.
        std::string lower = in.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(lower.substr(at + 17));
        }
        if (in.size() < end + 4 + length) break;
        in.erase(0, end + 4 + length);
        const std::string& answer = answers_[next++ % answers_.size()];
        try {
          send_all(fd, answer);
        } catch (const std::exception&) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    ::close(fd);
  }

  std::vector<std::string> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One target of the core beside the bare server answering its bytes, on
// one keep-alive connection each.
void core_vs_bare(benchmark::State& state, Core& server, const std::string& target) {
  KeepAliveClient core(server.port(), server.token(), target);
  core.get();
  BareServer bare_server(core.head() + core.body());
  KeepAliveClient bare(bare_server.port(), server.token(), target);
  bare.get();
  double core_s = 0, bare_s = 0;
  for (auto _ : state) {
    const double c = seconds_of([&] { core.get(); });
    bare_s += seconds_of([&] { bare.get(); });
    core_s += c;
    state.SetIterationTime(c);
  }
  if (core.body() != bare.body()) state.SkipWithError("the two servers answered different bodies");
  bench::report_pair(state, core_s, bare_s);
  if (core_s > 0) state.counters["of_bare"] = bare_s / core_s;
  state.counters["body_bytes"] = static_cast<double>(core.body().size());
}

void BM_SessionListVsBare(benchmark::State& state) {
  core_vs_bare(state, *ListFixture::get(static_cast<int>(state.range(0))).core, "/api/v1/sessions");
}
BENCHMARK(BM_SessionListVsBare)->Arg(1000)->Arg(10000)->Apply(bench::paired);

// The first session of the core's list: its id and its number among the
// seeded ones.
std::pair<std::string, int> first_listed(Core& server) {
  KeepAliveClient first(server.port(), server.token());
  first.get();
  std::string id(json::parse(first.body()).as_array().at(0).at("id").as_string());
  return {id, std::stoi(id.substr(std::string_view(kSeededIdPrefix).size()))};
}

// A whole HTTP/1.1 request with a JSON body.
std::string json_request(Core& server, std::string_view method, const std::string& target, const json::value& body,
                         bool authorized) {
  const std::string text = json::serialize(body);
  std::string out = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(server.port()) + "\r\n";
  if (authorized) out += "Authorization: Bearer " + server.token() + "\r\n";
  return out + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

// A change and the list fetched after it, as a client following the
// events does, on one keep-alive connection; the changes alternate between
// the two `changes`, and the bare server answers the same requests in the
// same order with the core's bytes, recorded over one round of both.
// `list_ratio` is the list's exchange alone.
void list_after_changes(benchmark::State& state, Core& server, const std::string (&changes)[2]) {
  KeepAliveClient core(server.port(), server.token());
  std::vector<std::string> answers;
  for (const std::string& change : changes) {
    core.exchange(change);
    answers.push_back(core.head() + core.body());
    core.get();
    answers.push_back(core.head() + core.body());
  }
  BareServer bare_server(std::move(answers));
  KeepAliveClient bare(bare_server.port(), server.token());
  double core_s = 0, bare_s = 0, core_list_s = 0, bare_list_s = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string& request = changes[n++ % 2];
    double c = seconds_of([&] { core.exchange(request); });
    const double c_list = seconds_of([&] { core.get(); });
    double b = seconds_of([&] { bare.exchange(request); });
    const double b_list = seconds_of([&] { bare.get(); });
    c += c_list;
    b += b_list;
    core_s += c;
    bare_s += b;
    core_list_s += c_list;
    bare_list_s += b_list;
    state.SetIterationTime(c);
  }
  if (core.body().size() != bare.body().size()) state.SkipWithError("the two servers answered lists of other sizes");
  bench::report_pair(state, core_s, bare_s);
  if (bare_list_s > 0) state.counters["list_ratio"] = core_list_s / bare_list_s;
  state.counters["body_bytes"] = static_cast<double>(core.body().size());
}

// A rename of one of N stored sessions and the list after it. The titles
// alternate between two of one length, so that every list has one size.
void BM_ListAfterAChangeVsBare(benchmark::State& state) {
  Core& server = *ListFixture::get(static_cast<int>(state.range(0))).core;
  const std::string target = "/api/v1/sessions/" + first_listed(server).first + "/title";
  const std::string renames[2] = {json_request(server, "PUT", target, json::object{{"title", "Renamed B"}}, true),
                                  json_request(server, "PUT", target, json::object{{"title", "Renamed A"}}, true)};
  list_after_changes(state, server, renames);
}
BENCHMARK(BM_ListAfterAChangeVsBare)->Arg(1000)->Arg(10000)->Apply(bench::paired);

// A status change of one of N stored sessions, as its agent's hook reports
// a turn begun and then the session ended (running, then idle), and the
// list after it.
void BM_ListAfterAStatusChangeVsBare(benchmark::State& state) {
  Core& server = *ListFixture::get(static_cast<int>(state.range(0))).core;
  const std::string target = "/hooks/" + seeded_hook_token(first_listed(server).second);
  const std::string reports[2] = {
      json_request(server, "POST", target, json::object{{"hook_event_name", "UserPromptSubmit"}}, false),
      json_request(server, "POST", target, json::object{{"hook_event_name", "SessionEnd"}}, false)};
  list_after_changes(state, server, reports);
}
BENCHMARK(BM_ListAfterAStatusChangeVsBare)->Arg(1000)->Arg(10000)->Apply(bench::paired);

// The fixed cost of one exchange with the core's HTTP server: a body of a
// few bytes beside the bare server.
void BM_HealthVsBare(benchmark::State& state) { core_vs_bare(state, *ListFixture::get().core, "/api/v1/health"); }
BENCHMARK(BM_HealthVsBare)->Apply(bench::paired);

// A server program started for one first answer, its standard output on a
// pipe read up to its line "...listening on http://127.0.0.1:PORT", so
// that the wait for it is the program's own. Stopped (SIGTERM to its
// group, then reaped) when it goes.
class Fresh {
 public:
  Fresh(const process::Command& cmd, std::string_view listening) {
    auto child = process::Child::spawn(cmd, io_.get_executor());
    if (!child) throw std::runtime_error("cannot start " + cmd.program + ": " + child.error().message());
    child_.emplace(std::move(*child));
    for (;;) {
      auto line = on_io(child_->read_line());
      if (!line || !*line) throw std::runtime_error(cmd.program + " ended before it listened");
      if (const auto at = (*line)->find(listening); at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi((*line)->substr(at + listening.size())));
        return;
      }
    }
  }
  ~Fresh() {
    child_->kill_group(std::chrono::seconds(30));
    (void)on_io(child_->wait());
  }
  Fresh(const Fresh&) = delete;
  Fresh& operator=(const Fresh&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Runs `task` on this thread to its end.
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  template <class T>
  T on_io(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failed;
    bool done = false;
    boost::asio::co_spawn(io_, store(std::move(task), out), [&](std::exception_ptr e) {
      failed = e;
      done = true;
    });
    io_.restart();
    while (!done) {
      if (io_.run_one() == 0) throw std::runtime_error("a child's pipe went quiet for good");
    }
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }

  boost::asio::io_context io_;
  std::optional<process::Child> child_;
  std::uint16_t port_ = 0;
};

// The core over the data folder of `base`, run as `Core` runs it (the same
// environment, standard error kept in <base>/core.stderr).
process::Command core_command(const fs::path& base) {
  process::Command cmd;
  cmd.program = KELVO_CORE_BIN;
  cmd.args = {"serve", "--data-dir", (base / "data").string(), "--port", "0"};
  const char* path = std::getenv("PATH");
  const fs::path agents = fs::path(KELVO_TEST_FIXTURES) / "fake-agents";
  cmd.env = {
      {"HOME", (base / "home").string()},
      {"PATH", (fs::path(KELVO_TEST_FIXTURES) / "fake-gh").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"SHELL", "/bin/sh"},
      {"KELVO_CLAUDE_BIN", (agents / "claude").string()},
      {"KELVO_CODEX_BIN", (agents / "codex").string()},
      {"KELVO_NO_AI_TITLES", "1"},
      {"GIT_CONFIG_GLOBAL", (base / "home" / ".gitconfig").string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"NO_COLOR", "1"},
  };
  // The benchmark's own KELVO_* variables never leak in.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("KELVO_")) cmd.env_remove.emplace_back(entry.substr(0, entry.find('=')));
  }
  cmd.stderr_file = base / "core.stderr";
  return cmd;
}

// What a client sees of a server's first answer after start: from exec of
// the program to the last byte of its answer to GET /api/v1/sessions (over
// a new connection of `client`, with the token the core made, if any).
// Gives those seconds and, in `listening_s`, the part until its listening
// line.
double first_answer(const process::Command& cmd, std::string_view listening, KeepAliveClient& client,
                    const fs::path& token_file, double& listening_s) {
  const auto t0 = Clock::now();
  Fresh server(cmd, listening);
  listening_s = std::chrono::duration<double>(Clock::now() - t0).count();
  client.retarget(server.port(), token_file.empty() ? std::string() : read_file(token_file));
  client.get();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The first list of a core just started over 10,000 stored sessions, as a
// client sees it: from exec of the core to the last byte of the answer.
// Beside it, before and after, the bare answer server (bare_answer_server)
// started the same way, answering the bytes of the core's first answer;
// the same client, with buffers made before the clock starts. `start_ms`
// and `bare_start_ms` are the parts until each printed its listening line.
void BM_FirstListAfterStart(benchmark::State& state) {
  constexpr int kCount = 10000;
  static TempDir tmp;
  static bool seeded = false;
  if (!seeded) {
    seed_core(tmp.path(), kCount);
    seeded = true;
  }
  constexpr std::string_view kCoreListening = "kelvo-core listening on http://127.0.0.1:";
  constexpr std::string_view kBareListening = "bare server listening on http://127.0.0.1:";
  const process::Command core_cmd = core_command(tmp.path());
  const fs::path token = tmp / "data" / "core.token";
  const fs::path answer = tmp / "first-answer.http";
  process::Command bare_cmd;
  bare_cmd.program = KELVO_BARE_ANSWER_SERVER;
  bare_cmd.args = {answer.string()};
  // The bytes the bare server answers: a first answer of the core.
  KeepAliveClient client(0, "");
  {
    double ignored = 0;
    first_answer(core_cmd, kCoreListening, client, token, ignored);
    write_file(answer, client.head() + client.body());
  }
  const std::string expected = client.body();
  double core_s = 0, bare_s = 0, start_s = 0, bare_start_s = 0;
  for (auto _ : state) {
    // The bare server before and after the core, so that a change in the
    // machine's load hits both alike.
    double listening_s = 0;
    bare_s += first_answer(bare_cmd, kBareListening, client, {}, listening_s) / 2;
    bare_start_s += listening_s / 2;
    if (client.body() != expected) {
      state.SkipWithError("the bare server answered other bytes");
      return;
    }
    const double c = first_answer(core_cmd, kCoreListening, client, token, listening_s);
    start_s += listening_s;
    if (json::parse(client.body()).as_array().size() != kCount) {
      state.SkipWithError("the first list was incomplete");
      return;
    }
    bare_s += first_answer(bare_cmd, kBareListening, client, {}, listening_s) / 2;
    bare_start_s += listening_s / 2;
    core_s += c;
    state.SetIterationTime(c);
  }
  bench::report_pair(state, core_s, bare_s);
  if (core_s > 0) state.counters["of_bare"] = bare_s / core_s;
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start_s * 1e3 / n;
  state.counters["bare_start_ms"] = bare_start_s * 1e3 / n;
  state.counters["body_bytes"] = static_cast<double>(expected.size());
}
BENCHMARK(BM_FirstListAfterStart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

void BM_SessionListWrk(benchmark::State& state) {
  auto& f = ListFixture::get();
  const std::string url = "http://127.0.0.1:" + std::to_string(f.core->port()) + "/api/v1/sessions";
  double rps = 0;
  std::string out;
  for (auto _ : state) {
    auto r = run({"wrk", "-t2", "-c16", "-d10s", "--latency", "-H", "Authorization: Bearer " + f.core->token(), url},
                 f.tmp.path());
    out = r.out;
    auto at = out.find("Requests/sec:");
    if (r.exit_code != 0 || at == std::string::npos) {
      state.SkipWithError(("wrk failed: " + out).c_str());
      return;
    }
    rps = std::stod(out.substr(at + 13));
  }
  state.counters["requests_per_s"] = rps;
  std::fprintf(stderr, "%s\n", out.c_str());
}
BENCHMARK(BM_SessionListWrk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SessionListOne(benchmark::State& state) {
  auto& f = ListFixture::get();
  auto http = f.core->http();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = http.get("/api/v1/sessions");
    bytes = r.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionListOne)->Unit(benchmark::kMillisecond);

// A number from /proc/<pid>/status: "VmRSS", "RssAnon" (in KB), "Threads", ...
long status_number(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long rss_kb(int pid) { return status_number(pid, "VmRSS"); }

// Starts `count` shell sessions of `project_id` and waits until `live_goal`
// of them (those started before included) run their agent and every session
// is at rest (idle: its shell drew its prompt and went quiet, as a held
// shell does); false (with the benchmark skipped) when they do not.
bool start_shells(benchmark::State& state, Http& http, const std::string& project_id, int count, int live_goal,
                  const std::string& label) {
  for (int i = 0; i < count; ++i) {
    auto r = http.post("/api/v1/sessions",
                       json::serialize(json::object{{"project_id", project_id},
                                                    {"prompt", label + " shell number " + std::to_string(i)},
                                                    {"agent", "shell"}}));
    if (r.status != 200) {
      state.SkipWithError(("create: " + r.body).c_str());
      return false;
    }
  }
  bool up = eventually(
      [&] {
        int live = 0;
        bool at_rest = true;
        for (const auto& s : http.get("/api/v1/sessions").array()) {
          at_rest = at_rest && s.at("status") == "idle";
          for (const auto& proc : s.at("processes").as_array()) {
            live += proc.at("kind") == "agent" && proc.at("status") == "running";
          }
        }
        return live == live_goal && at_rest;
      },
      // A guard against a core that never gets there, with room for a
      // machine busy with other work (a second or so per start).
      std::chrono::seconds(60 + 3 * count));
  if (!up) state.SkipWithError("not every session came to rest with its shell running");
  return up;
}

// Live shell sessions, each with its agent running in a pseudo-terminal,
// given in ShellMemory's batches (10, 100 more, 400 more) to a core just
// started with one project; the core process's resident memory is read
// once every session of a batch is at rest. The shells are the core's
// children and are not counted (their memory is the same whoever holds
// them). Beside it, in the same repetition, a tmux server given as many
// shells the same way (its own process only).
void BM_MemoryPerShell(benchmark::State& state) {
  const bool with_tmux = bench::tmux_found();
  if (!with_tmux) state.SetLabel("tmux not found: no baseline");
  for (auto _ : state) {
    // The same program the core's shell sessions run (its SHELL is /bin/sh).
    std::optional<bench::ShellMemory> tmux;
    if (with_tmux) tmux = bench::tmux_shell_memory("/bin/sh");
    TempDir tmp;
    auto root = make_repo(tmp / "repo");
    Core core(tmp.path());
    auto http = core.http();
    auto p = http.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    if (p.status != 200) {
      state.SkipWithError(("register: " + p.body).c_str());
      return;
    }
    const std::string project_id(p.json().at("id").as_string());
    const int pid = static_cast<int>(json::parse(read_file(core.data_dir() / "core.json")).at("pid").as_int64());
    int live = 0;
    bool up = true;
    std::vector<double> settle_s;
    std::vector<std::string> first_ids;
    const auto memory = bench::ShellMemory::read([&](int count) -> long {
      if (live == bench::ShellMemory::kFirst && up) {
        // The replay of recent events is bounded by count, not by the
        // shells: it keeps the newest kReplayCapacity whatever the core
        // holds, and a shell's start publishes about a dozen. Filled here,
        // before the burst, with session records like the shells' own (a
        // rename of one of the first shells each), it is part of the fixed
        // cost; left to fill between the readings at 110 and 510 shells, it
        // was booked to those shells.
        for (std::size_t i = 0; i < events::EventBus::kReplayCapacity && up; ++i) {
          const auto& id = first_ids[i % first_ids.size()];
          auto r = http.put("/api/v1/sessions/" + id + "/title",
                            json::serialize(json::object{{"title", "shell " + std::to_string(i)}}));
          if (r.status != 200) {
            state.SkipWithError(("rename: " + r.body).c_str());
            up = false;
          }
        }
      }
      const auto started = std::chrono::steady_clock::now();
      live += count;
      up = up && start_shells(state, http, project_id, count, live, "batch " + std::to_string(settle_s.size()));
      if (up && first_ids.empty()) {
        for (const auto& s : http.get("/api/v1/sessions").array()) first_ids.emplace_back(s.at("id").as_string());
      }
      settle_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      // The core's threads at each reading: a burst's threads keep caches
      // of their own.
      state.counters["threads_" + std::to_string(live)] = static_cast<double>(status_number(pid, "Threads"));
      return rss_kb(pid);
    });
    if (!up) return;
    bench::report_shell_memory(state, memory, tmux);
    // How long the two large batches took to come to rest: a figure that
    // moves with how much of the creations ran at once is read beside it.
    state.counters["settle_s_" + std::to_string(bench::ShellMemory::kBurst)] = settle_s[1];
    state.counters["settle_s_" + std::to_string(bench::ShellMemory::kSteady)] = settle_s[2];
    state.counters["rss_mb_" + std::to_string(bench::ShellMemory::kSteady)] = memory.kb_steady / 1024.0;
    core.stop();
  }
}

// The open descriptors of process `pid`.
long open_fds(int pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The live (not zombie) children of process `pid`.
long live_children(int pid) {
  const auto all = kelvo::process::process_table();
  return std::count_if(all.begin(), all.end(), [&](const auto& p) { return p.parent == pid && !p.zombie; });
}

void BM_BoardOfDoneCards(benchmark::State& state) {
  constexpr int kCards = 100;
  constexpr int kDevelopers = 5;
  for (auto _ : state) {
    TempDir tmp;
    std::string team;
    for (int i = 1; i <= kDevelopers; ++i) {
      team += "[[team.members]]\nid = \"dev" + std::to_string(i) + "\"\nname = \"Dev " + std::to_string(i) +
              "\"\nrole = \"developer\"\n";
    }
    auto root = make_repo(tmp / "repo", {{"README.md", "hi\n"}});
    Core core(tmp.path());
    auto http = core.http();
    auto p = http.post("/api/v1/projects", json::serialize(json::object{{"path", root.string()}}));
    if (p.status != 200) {
      state.SkipWithError(("register: " + p.body).c_str());
      return;
    }
    const std::string project_id(p.json().at("id").as_string());
    std::ofstream(root / "kelvo.toml") << team;
    const std::string board = "/api/v1/projects/" + project_id + "/board";
    if (http.get(board).status != 200) {
      state.SkipWithError("no board");
      return;
    }
    const int pid = static_cast<int>(json::parse(read_file(core.data_dir() / "core.json")).at("pid").as_int64());
    const long fds_before = open_fds(pid);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= kCards; ++i) {
      auto r = http.post("/api/v1/projects/" + project_id + "/cards",
                         R"({"title":"Fix bug )" + std::to_string(i) + R"(","status":"ready"})");
      if (r.status != 200) {
        state.SkipWithError(("card: " + r.body).c_str());
        return;
      }
    }
    // Every card approved as it reaches Review.
    const bool all_done = eventually(
        [&] {
          int done = 0;
          const auto read = http.get(board);
          if (read.status != 200) return false;
          const json::value view = read.json();
          for (const auto& c : view.at("cards").as_array()) {
            const std::string status(c.at("status").as_string());
            if (status == "review") {
              (void)http.post_empty("/api/v1/cards/" + std::string(c.at("id").as_string()) + "/approve");
            }
            done += status == "done";
          }
          return done == kCards;
        },
        std::chrono::seconds(600));
    // Every reflection turn ended: each session's transcript ends with a
    // turn's end, and the session is idle.
    const bool reflected = all_done && eventually(
                                           [&] {
                                             const auto listed = http.get("/api/v1/sessions");
                                             if (listed.status != 200) return false;
                                             for (const auto& s : listed.array()) {
                                               if (s.at("status") != "idle") return false;
                                               const std::string id(s.at("id").as_string());
                                               auto items = http.get("/api/v1/sessions/" + id + "/chat").array();
                                               int turns = 0;
                                               for (const auto& i : items) turns += i.at("kind") == "turn_end";
                                               if (turns < 2) return false;
                                             }
                                             return true;
                                           },
                                           std::chrono::seconds(120));
    if (!reflected) {
      // Which session was left, and how.
      std::string why = all_done ? "a reflection turn never ended:" : "the cards were not all done:";
      const auto listed = http.get("/api/v1/sessions");
      for (const auto& s : listed.status == 200 ? listed.array() : json::array{}) {
        const std::string id(s.at("id").as_string());
        const std::string chat = http.get("/api/v1/sessions/" + id + "/chat").body;
        if (s.at("status") != "idle" || chat.find("turn_end") == chat.rfind("turn_end")) {
          why += " " + json::serialize(s.at("status")) + " " + chat.substr(0, 1500);
          break;
        }
      }
      state.SkipWithError(why.c_str());
      return;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Processes let go end within moments: the figures are read once the
    // count has stopped falling.
    long agents = live_children(pid);
    for (int still = 0; still < 10; ++still) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long now = live_children(pid);
      if (now != agents) still = 0;
      agents = now;
    }
    state.counters["agent_processes"] = static_cast<double>(agents);
    state.counters["extra_fds"] = static_cast<double>(open_fds(pid) - fds_before);
    state.counters["rss_mb"] = rss_kb(pid) / 1024.0;
    state.counters["s"] = took;
    core.stop();
  }
}

BENCHMARK(BM_BoardOfDoneCards)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_MemoryPerShell)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
}  // namespace kelvo::e2e

BENCHMARK_MAIN();
