// A scripted HTTP/1.1 server on a free loopback port, standing in for a
// peer that answers HTTP: each connection takes one request, records it and
// plays the next answer of a queue: a status with a body, a wait before it,
// a connection closed before the status or in the middle of the body, or a
// connection held silent until the client leaves.
//
//   ScriptedHttp server;
//   server.push(ScriptedAnswer::json(404, ""));
//   ... the program under test calls server.url("/hooks/t") ...
//   ASSERT_TRUE(server.wait_requests(1));
//   EXPECT_EQ(server.requests()[0].target, "/hooks/t");
//
// With the queue empty a request is answered 200 with the body "{}".
// Connections are served one at a time, in order, on one thread of the
// server's own (no runtime needed, so benchmarks and process tests alike
// can use it). A held connection or a wait ends early when the client
// closes its side or the server is destroyed.
//
// Thread: every member may be called from any thread; requests() and
// wait_requests() see each request as soon as it was read whole, before
// its answer is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::testing {

struct ScriptedAnswer {
  enum class Kind {
    Answer,             // the status, headers and whole body
    CloseBeforeStatus,  // the connection closed once the request is read
    CloseMidBody,       // status and headers for the whole body, half of it, then closed
    HoldBeforeStatus,   // nothing sent until the client closes
    HoldMidBody,        // status, headers and half the body, then nothing until the client closes
  };
  Kind kind = Kind::Answer;
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer json(unsigned status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static ScriptedAnswer of(Kind kind, std::string body = "{\"text\":\"partial answer\"}") {
    ScriptedAnswer a;
    a.kind = kind;
    a.body = std::move(body);
    return a;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of this name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedHttp {
 public:
  // Listens on 127.0.0.1 with a port the kernel picks; throws
  // std::system_error when it cannot.
  ScriptedHttp();
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Appends an answer to the queue.
  void push(ScriptedAnswer answer);
  // Every request read so far, in order.
  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests were read; false when `guard` passed first.
  bool wait_requests(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(60)) const;

 private:
  void serve();
  void serve_one(int fd);
  // Waits up to `limit` (forever when negative) for the client to close
  // or the server to stop; true when it is time to give up the connection.
  bool wait_closed(int fd, int limit_ms) const;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once to stop the serving thread
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedAnswer> queue_;        // guarded by mutex_
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelvo::testing
