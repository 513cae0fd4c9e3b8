#include "testing/support/scripted_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>
#include <system_error>

namespace kelvo::testing {
namespace {

std::system_error os_failure(const char* what) { return std::system_error(errno, std::generic_category(), what); }

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Parses the request head (without its blank line); false when it is not
// one.
bool parse_head(std::string_view head, RecordedRequest& req) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
  }
  return true;
}

std::string head_of(const ScriptedAnswer& a) {
  return "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Type: " + a.content_type +
         "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

ScriptedHttp::ScriptedHttp() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw os_failure("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto failure = os_failure("bind");
    ::close(listen_fd_);
    throw failure;
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    auto failure = os_failure("pipe");
    ::close(listen_fd_);
    throw failure;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ScriptedHttp::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedHttp::push(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(answer));
}

std::vector<RecordedRequest> ScriptedHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedHttp::wait_requests(std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, guard, [&] { return requests_.size() >= n; });
}

bool ScriptedHttp::wait_closed(int fd, int limit_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the wait is over and the client is still there
    if (fds[1].revents != 0) return true;
    char buf[512];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return true;  // closed (or broken): nobody left to answer
  }
}

void ScriptedHttp::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void ScriptedHttp::serve_one(int fd) {
  // The request: its head up to the blank line, then Content-Length bytes.
  std::string data;
  std::size_t head_end = std::string::npos;
  RecordedRequest req;
  std::size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (!parse_head(std::string_view(data).substr(0, head_end), req)) return;
        if (auto length = req.header("Content-Length")) want = std::stoul(*length);
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    char buf[8192];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    data.append(buf, static_cast<std::size_t>(got));
  }
  req.body = data.substr(head_end + 4, want);

  ScriptedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(req));
    if (!queue_.empty()) {
      answer = std::move(queue_.front());
      queue_.pop_front();
    } else {
      answer = ScriptedAnswer::json(200, "{}");
    }
  }
  changed_.notify_all();

  using Kind = ScriptedAnswer::Kind;
  if (answer.delay.count() > 0 && wait_closed(fd, static_cast<int>(answer.delay.count()))) return;
  const std::string half = answer.body.substr(0, answer.body.size() / 2);
  switch (answer.kind) {
    case Kind::Answer:
      // The whole request was read, so closing sends the answer and an
      // orderly end, never a reset.
      send_all(fd, head_of(answer) + answer.body);
      return;
    case Kind::CloseBeforeStatus:
      return;
    case Kind::CloseMidBody:
      send_all(fd, head_of(answer) + half);
      return;
    case Kind::HoldBeforeStatus:
      wait_closed(fd, -1);
      return;
    case Kind::HoldMidBody:
      send_all(fd, head_of(answer) + half);
      wait_closed(fd, -1);
      return;
  }
}

}  // namespace kelvo::testing
