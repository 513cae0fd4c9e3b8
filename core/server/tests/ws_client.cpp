/*
 * Drives a WebSocket client that runs in a node child process, so that tests can talk to the
 * server through an independent implementation. Commands go to the child's stdin and events come
 * back on its stdout, each as one line of JSON. The constructor starts the child and keeps the
 * parent's pipe ends, command() writes to one, and next() and next_within() read from the other
 * through read_line(), which holds unread bytes in pending_. The destructor kills the child.
 */
#include "core/server/tests/ws_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kelvo::server::testing {
namespace {

namespace fs = std::filesystem;

// Walks the colon-separated entries: "/a:/b" gives "/a" with start moving to 3, then "/b", where
// no colon is left and the loop ends. Empty entries are skipped rather than read as the current
// directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: 0xff then gives indexes 15 and 15, where a signed char would give
  // a negative index.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

std::string ws_client_modules() {
  // The module is installed with the other dependencies, never from here:
  // tests must not reach the network.
  fs::path modules = KELVO_WS_CLIENT_MODULES;
  if (!on_path("node") || !fs::exists(modules / "ws" / "package.json")) {
    throw std::runtime_error("node or the npm ws client (expected in " + modules.string() +
                             ") is missing; run scripts/install-deps");
  }
  return modules.string();
}

WsClient::WsClient(const std::string& modules, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::json::object h;
  // A header name given twice keeps only its last value, since h is keyed by name.
  for (const auto& [k, v] : headers) h[k] = v;
  std::string script = std::string(KELVO_SOURCE_DIR) + "/core/server/tests/ws_client.js";
  std::string headers_json = boost::json::serialize(h);
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made below as descriptors 0 and 1. Otherwise it
  // would inherit the write end of its own stdin and never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    // An inherited NODE_PATH is dropped so that the entry added below is the only one.
    if (std::string(*e).rfind("NODE_PATH=", 0) != 0) env_s.emplace_back(*e);
  }
  env_s.push_back("NODE_PATH=" + modules);
  std::vector<char*> env;
  // Pointers are taken only once env_s is complete, because growing the vector could move the
  // strings they point into.
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = {"node", script, url, headers_json};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), env.data());
  // The child's pipe ends are closed in the parent too. While the parent held the write end of the
  // child's stdout, reading would not report end of file after node exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start node");
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
}

WsClient::~WsClient() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so it doesn't remain as a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

// Returns the first complete line without its newline and leaves anything after it in pending_ for
// the next call, as one read may bring several events. False means a timeout, an error or end of
// file. The timeout starts afresh with each wait for more bytes.
bool WsClient::read_line(std::string& line, int timeout_ms) {
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    pollfd p{from_child_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

boost::json::object WsClient::next() {
  // Generous: a loaded machine running the suite many jobs wide can take
  // tens of seconds to schedule node and the core.
  if (auto ev = next_within(120000)) return *std::move(ev);
  throw std::runtime_error("the WebSocket client reported nothing");
}

// An empty result covers both a timeout and a child that has exited; a line that isn't valid JSON
// throws instead.
std::optional<boost::json::object> WsClient::next_within(int timeout_ms) {
  std::string line;
  if (!read_line(line, timeout_ms)) return std::nullopt;
  return boost::json::parse(line).as_object();
}

void WsClient::command(const boost::json::object& cmd) {
  // Serializing escapes newlines inside strings, so the one added here is the only one and marks
  // the end of the command.
  std::string line = boost::json::serialize(cmd) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of a long command, so the loop carries on from where it stopped.
    ssize_t n = write(to_child_, p, left);
    if (n <= 0) throw std::runtime_error("the WebSocket client is gone");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WsClient::send_text(const std::string& text) { command({{"op", "text"}, {"data", text}}); }
// Raw bytes needn't be valid text in JSON, so they travel as hex: 00 03 ff becomes "0003ff".
void WsClient::send_binary(const std::string& bytes) { command({{"op", "binary"}, {"hex", hex(bytes)}}); }
void WsClient::ping() { command({{"op", "ping"}}); }
void WsClient::close(int code) { command({{"op", "close"}, {"code", code}}); }
void WsClient::pause() { command({{"op", "pause"}}); }
void WsClient::resume() { command({{"op", "resume"}}); }

}  // namespace kelvo::server::testing
