// Only the kernel's own header knows the fields of TCP_INFO past those the C
// library declares (bytes acknowledged among them); the two headers clash,
// so this file includes no other networking header.
#include "core/server/detail/send_count.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace kelvo::server::detail {

std::optional<SendCount> SendCountSlot::look() const {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel too old to fill the count says nothing rather than "none".
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int unacked = 0;
  if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0 || unacked < 0) return std::nullopt;
  return SendCount{info.tcpi_bytes_acked, static_cast<std::uint64_t>(unacked)};
}

void SendCountSlot::forget() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

}  // namespace kelvo::server::detail
