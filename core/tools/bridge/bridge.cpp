#include "core/tools/bridge/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/env.h"
#include "base/os_error.h"
#include "base/version.h"
#include "config/read_text_file.h"
#include "core/net/http_client.h"
#include "core/net/http_status.h"
#include "core/runtime/task.h"
#include "core/tools/bridge/catalogue.h"
#include "json/codec.h"
#include "json/writer.h"

namespace kelvo::mcp {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The protocol versions the bridge speaks, oldest first: a client that asks
// for another one is answered with the newest, as the handshake expects.
constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

std::string_view protocol_version(const boost::json::value* proposed) {
  if (!proposed || !proposed->is_string()) return kDefaultProtocolVersion;
  const std::string_view asked = proposed->get_string();
  for (std::string_view spoken : kProtocolVersions) {
    if (spoken == asked) return spoken;
  }
  return kProtocolVersions[std::size(kProtocolVersions) - 1];
}

constexpr std::size_t kReadSize = 8192;

// Deeper nesting than this makes a line invalid.
constexpr std::size_t kMaxDepth = 127;

// A line is an agent's text: read with strings repaired (as the chat
// readers read theirs), at the bridge's own depth.
constexpr json::ReadOptions kLineReading{static_cast<int>(kMaxDepth), json::kForeignText.repair_strings};

std::string hook_url() {
  if (auto url = env_text("KELVO_HOOK_URL")) return *url;
  // The file keeps the token off command lines; a missing or unreadable
  // file leaves the URL empty, so every tool call says why it fails.
  auto file = env_text("KELVO_HOOK_URL_FILE");
  if (!file) return {};
  auto text = config::read_text_file(*file);
  if (!text) return {};
  if (text->ends_with('\n')) text->pop_back();
  return std::move(*text);
}

// The input cut into lines: "\n" ends a line and is dropped with one "\r"
// before it; bytes after the last "\n" form a last line.
class LineBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  void end() { ended_ = true; }
  bool ended() const { return ended_; }

  // The next line; nothing while more input is needed, or at the end.
  std::optional<std::string> take() {
    auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = buffer_.size();
      if (!ended_ || buffer_.empty()) return std::nullopt;
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return last;
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool ended_ = false;
};

// One of the bridge's standard streams. A pipe or a socket is read and
// written without blocking by the io thread, so a message costs no trip to
// another thread; anything else (a file, a terminal, the null device)
// cannot be waited on that way and is served on the blocking pool. The
// descriptor's file status flags are restored at the end.
class Stream {
 public:
  Stream(int fd, const boost::asio::any_io_executor& ex, std::string what) : fd_(fd), what_(std::move(what)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    flags_ = ::fcntl(fd, F_GETFL);
    int copy = flags_ < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) async_.emplace(ex, copy);
  }
  ~Stream() {
    if (!async_) return;
    boost::system::error_code ignored;
    async_->close(ignored);
    ::fcntl(fd_, F_SETFL, flags_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // What is there, up to the buffer's size; 0 at the end.
  awaitable<Result<std::size_t>> read_some(std::span<char> buf) {
    if (!async_) {
      auto job = [&]() -> Result<std::size_t> {
        for (;;) {
          ssize_t n = ::read(fd_, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return os_error(errno).context(what_);
        }
      };
      co_return co_await runtime::spawn_blocking(job);
    }
    boost::system::error_code ec;
    auto into = boost::asio::buffer(buf.data(), buf.size());
    std::size_t n = co_await async_->async_read_some(into, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error(ec.message()).context(what_);
    co_return n;
  }

  awaitable<Result<void>> write_all(std::string_view bytes) {
    if (!async_) {
      auto job = [&]() -> Result<void> {
        while (!bytes.empty()) {
          ssize_t n = ::write(fd_, bytes.data(), bytes.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return os_error(errno).context(what_);
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok();
      };
      co_return co_await runtime::spawn_blocking(job);
    }
    boost::system::error_code ec;
    auto from = boost::asio::buffer(bytes.data(), bytes.size());
    co_await boost::asio::async_write(*async_, from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context(what_);
    co_return ok();
  }

 private:
  int fd_;
  std::string what_;
  int flags_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> async_;
};

Result<boost::json::value> parse_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) return Error(ec.message());
  return value;
}

std::string compact(const boost::json::value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

struct Outcome {
  std::string text;
  bool is_error = false;
};

Outcome failed(std::string text) { return {std::move(text), true}; }

// The tool name as one path segment: "/", "?", "#" and the like are
// escaped, and "." or ".." alone are too, so no name can move the request
// to another path.
std::string path_segment(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return boost::urls::encode(name, boost::urls::pchars);
}

awaitable<Outcome> call_tool(const std::string& hook, std::string_view name, const boost::json::value& arguments,
                             std::chrono::milliseconds limit) {
  if (hook.empty()) co_return failed("Kelvo is not reachable: no hook URL is set");
  const std::string url = hook + "/tools/" + path_segment(name);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->host().empty()) {
    co_return failed("Kelvo is not reachable: the hook URL is not an absolute http URL");
  }
  net::HttpRequest req;
  req.method = "POST";
  req.host = std::string(parsed->host_address());
  req.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  req.target = parsed->encoded_target();
  if (req.target.empty()) req.target = "/";
  req.headers.emplace_back("Host", std::string(parsed->encoded_host_and_port()));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = compact(arguments);
  req.timeout = limit;
  req.status_then_body = true;
  auto got = co_await net::http_request(std::move(req));
  // The cause alone: the context would repeat the URL, and with it the
  // session's token, into the agent's transcript.
  if (!got) co_return failed("Kelvo is not reachable: " + got.error().cause());
  if (got->status < 200 || got->status > 299) co_return failed("Kelvo answered " + net::status_text(got->status));
  if (got->body_error) co_return failed(got->body_error->cause());
  auto body = parse_json(got->body);
  if (!body) co_return failed("the answer is not JSON: " + body.error().message());
  Outcome outcome;
  if (const auto* object = body->if_object()) {
    if (const auto* text = object->if_contains("text"); text && text->is_string()) {
      outcome.text = std::string(text->get_string());
    }
    if (const auto* flag = object->if_contains("is_error"); flag && flag->is_bool()) {
      outcome.is_error = flag->get_bool();
    }
  }
  co_return outcome;
}

constexpr int kInvalidRequest = -32600;
constexpr int kUnknownMethod = -32601;

boost::json::object error_reply(boost::json::value id, int code, std::string message) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = std::move(message);
  boost::json::object reply;
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

boost::json::object result_reply(boost::json::value id, boost::json::value result) {
  boost::json::object reply;
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

// The reply to one message; nothing for a message that gets none.
awaitable<std::optional<boost::json::object>> answer(const std::string& hook, const boost::json::value& message,
                                                     std::chrono::milliseconds limit) {
  const auto* request = message.if_object();
  if (!request) co_return std::nullopt;
  const auto* id_member = request->if_contains("id");
  if (!id_member) co_return std::nullopt;
  // A request is known by a string or a number; any other id cannot be
  // echoed, so the refusal carries null, as for a request not understood.
  if (!id_member->is_string() && !id_member->is_number()) {
    co_return error_reply(nullptr, kInvalidRequest, "invalid request: the id must be a string or a number");
  }
  boost::json::value id = *id_member;

  std::string method;
  if (const auto* m = request->if_contains("method"); m && m->is_string()) method = std::string(m->get_string());
  static const boost::json::object kNoParams;
  const boost::json::object* params = &kNoParams;
  if (const auto* p = request->if_contains("params"); p && p->is_object()) params = &p->get_object();

  if (method == "initialize") {
    boost::json::object result;
    boost::json::object capabilities;
    capabilities["tools"] = boost::json::object();
    result["capabilities"] = std::move(capabilities);
    result["protocolVersion"] = protocol_version(params->if_contains("protocolVersion"));
    boost::json::object server;
    server["name"] = "kelvo";
    server["version"] = kVersion;
    result["serverInfo"] = std::move(server);
    co_return result_reply(std::move(id), std::move(result));
  }
  if (method == "ping") co_return result_reply(std::move(id), boost::json::object());
  if (method == "tools/list") {
    boost::json::object result;
    result["tools"] = tools();
    co_return result_reply(std::move(id), std::move(result));
  }
  if (method == "tools/call") {
    std::string name;
    if (const auto* n = params->if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
    boost::json::value arguments = boost::json::object();
    if (const auto* a = params->if_contains("arguments"); a && !a->is_null()) arguments = *a;
    Outcome outcome = co_await call_tool(hook, name, arguments, limit);
    boost::json::object text;
    text["type"] = "text";
    text["text"] = std::move(outcome.text);
    boost::json::object result;
    result["content"] = boost::json::array{std::move(text)};
    result["isError"] = outcome.is_error;
    co_return result_reply(std::move(id), std::move(result));
  }
  co_return error_reply(std::move(id), kUnknownMethod, "unknown method " + method);
}

}  // namespace

awaitable<Result<void>> serve_mcp_stdio(int input, int output, std::chrono::milliseconds tool_call_limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  Stream in(input, ex, "cannot read standard input");
  Stream out(output, ex, "cannot write standard output");
  std::string hook;
  auto start = [&] { hook = hook_url(); };
  co_await runtime::spawn_blocking(start);
  LineBuffer lines;
  std::array<char, kReadSize> chunk;
  for (;;) {
    std::optional<std::string> line = lines.take();
    if (!line) {
      if (lines.ended()) co_return ok();
      std::span<char> into(chunk);
      Result<std::size_t> n = co_await in.read_some(into);
      if (!n) co_return std::move(n).error();
      if (*n == 0) {
        lines.end();
      } else {
        lines.append(std::string_view(chunk.data(), *n));
      }
      continue;
    }
    // An agent's flawed text (bytes that are not UTF-8, a lone surrogate
    // escape, a raw control byte in a string) must not cost its message.
    auto message = json::read<boost::json::value>(*line, kLineReading);
    if (!message) continue;
    auto reply = co_await answer(hook, *message, tool_call_limit);
    if (!reply) continue;
    std::string text = compact(*reply);
    text += '\n';
    Result<void> written = co_await out.write_all(text);
    if (!written) co_return written;
  }
}

}  // namespace kelvo::mcp
