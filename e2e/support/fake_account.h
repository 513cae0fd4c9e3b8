// The fake account server (testing/fake-account/fake-account-server) as a
// test drives it: started on a free loopback port with a script of answers,
// its request log read back, stopped with the test. And the test authority
// a TLS listener needs, made with the `openssl` program.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::e2e {

// A certificate authority of one test and a server certificate for
// `localhost` (by name only) that it signed, in `dir`: ca.pem, server.pem,
// server.key. Throws when `openssl` fails.
struct TestAuthority {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
  static TestAuthority make(const std::filesystem::path& dir);
};

class FakeAccount {
 public:
  // Starts the fake in `dir` (its script and log live there) answering from
  // `script` (see the script's header); over TLS with `tls`. Throws when it
  // does not print its port.
  FakeAccount(std::filesystem::path dir, const std::string& script,
              const std::optional<TestAuthority>& tls = std::nullopt);
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the script; the next request reads it.
  void script(const std::string& script) const;
  // The requests logged so far, in order.
  std::vector<boost::json::object> requests() const;
  // Those of one method and path.
  std::vector<boost::json::object> requests(const std::string& method, const std::string& path) const;
  // Stops the fake; its port then refuses connections.
  void stop();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::e2e
