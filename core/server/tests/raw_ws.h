// A WebSocket client on a plain blocking socket, for tests that decide
// how much of the stream the client takes and when: how large its receive
// buffer is, and how many bytes each read takes. Handles what the server
// sends (unmasked data frames, no extension); sends nothing after the
// opening handshake.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kelvo::server::testing {

class RawWsClient {
 public:
  // Connects to 127.0.0.1:`port` and upgrades `path`. `receive_buffer`,
  // when set, is the socket's receive buffer, asked for before it connects
  // so that the window it offers is small from the start. Throws on
  // failure.
  RawWsClient(unsigned short port, const std::string& path, std::optional<int> receive_buffer = std::nullopt);
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // One read of the socket, at most `max` bytes, waiting until something
  // comes; gives the payload bytes of the data frames it completed or
  // continued. Empty once the connection has ended.
  std::string read_some(std::size_t max);
  // Whether the connection has ended (a read gave nothing).
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string pending_;  // bytes read that do not make a frame's header yet
  std::size_t payload_left_ = 0;  // of the frame being read
  bool data_frame_ = false;       // the frame being read is a data frame
};

}  // namespace kelvo::server::testing
