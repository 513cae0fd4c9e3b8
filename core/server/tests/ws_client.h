// Drives a WebSocket client nobody here wrote (the npm `ws` package, run by
// node) from tests. scripts/install-deps installs the package into the
// checkout; the tests only look it up.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::server::testing {

// The `node_modules` folder holding `ws`. Throws, naming scripts/install-deps,
// when node or the package is missing.
std::string ws_client_modules();

class WsClient {
 public:
  // Connects to `url` ("ws://127.0.0.1:port/path") with extra request headers.
  WsClient(const std::string& modules, const std::string& url,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next event the client reports (see ws_client.js); throws when none
  // arrives within a generous guard time, so a broken server cannot hang
  // the suite.
  boost::json::object next();
  // The next event if one arrives within `timeout_ms`, else nullopt.
  std::optional<boost::json::object> next_within(int timeout_ms);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();
  void close(int code = 1000);
  // Stops reading the socket (the server's sends back up) / reads again.
  void pause();
  void resume();

 private:
  void command(const boost::json::object& cmd);
  bool read_line(std::string& line, int timeout_ms);

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

}  // namespace kelvo::server::testing
