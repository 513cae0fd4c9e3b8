#include "testing/support/quiet_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kelvo::testing {
namespace {

bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::uint16_t> quiet_port() {
  unsigned low = 32768;  // the kernel's default when the file cannot be read
  if (std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range"); in) in >> low;
  // Stay clear of the well-known and commonly configured ports below 10000.
  constexpr unsigned kFloor = 10000;
  if (low <= kFloor + 100) return std::nullopt;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(kFloor, low - 1);
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto port = static_cast<std::uint16_t>(in_range(pick));
    if (can_bind(port)) return port;
  }
  return std::nullopt;
}

}  // namespace kelvo::testing
