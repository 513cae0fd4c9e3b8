/*
 * Opens a loopback TCP connection, writes the upgrade request by hand and then takes the server's
 * frames apart as bytes arrive. The constructor stops reading exactly at the end of the answer's
 * head, so the first read_some starts on a frame boundary. From then on the parser's place in the
 * stream is kept between calls, and a frame may be split over reads at any byte.
 */
#include "core/server/tests/raw_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelvo::server::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

RawWsClient::RawWsClient(unsigned short port, const std::string& path, std::optional<int> receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  if (receive_buffer && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer) != 0) {
    fail("SO_RCVBUF");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (std::size_t at = 0; at < request.size();) {
    // A send may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) fail("send");
    at += static_cast<std::size_t>(n);
  }
  // The answer's head, a byte at a time: what follows it is the stream.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (::recv(fd_, &c, 1, 0) != 1) fail("reading the handshake's answer");
    head += c;
  }
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("not upgraded: " + head);
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty result does not by itself mean the end: a read may bring only part of a header or a
// control frame, so callers check ended(). `max` must be at least 1, because a zero-length read
// returns 0, which counts as the end here.
std::string RawWsClient::read_some(std::size_t max) {
  std::vector<char> buffer(max);
  ssize_t n;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    return {};
  }
  pending_.append(buffer.data(), static_cast<std::size_t>(n));
  std::string out;
  for (;;) {
    if (payload_left_ > 0) {
      const std::size_t k = std::min(payload_left_, pending_.size());
      if (k == 0) break;
      if (data_frame_) out.append(pending_, 0, k);
      pending_.erase(0, k);
      payload_left_ -= k;
      continue;
    }
    // A frame's header: opcode, then a 7-bit, 16-bit or 64-bit length.
    if (pending_.size() < 2) break;
    // Through std::uint8_t, since a signed char of 0x80 or more would be sign-extended and spoil
    // the lengths.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending_[i]); };
    const std::uint8_t opcode = byte(0) & 0x0f;
    std::size_t len = byte(1) & 0x7f;
    std::size_t header = 2;
    // 126 and 127 are markers, not lengths: after 126, bytes 0x01 0x2c give 300. Each break leaves
    // the partial header in pending_ for the next call.
    if (len == 126) {
      if (pending_.size() < 4) break;
      len = (std::size_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (len == 127) {
      if (pending_.size() < 10) break;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
      header = 10;
    }
    pending_.erase(0, header);
    // Payload of other opcodes, such as ping or close, is still consumed but not returned.
    data_frame_ = opcode <= 0x2;  // continuation, text, binary
    payload_left_ = len;
  }
  return out;
}

}  // namespace kelvo::server::testing
