#include "core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvo::crypto {

Result<void> random_bytes(unsigned char* out, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("cannot read the entropy source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

}  // namespace kelvo::crypto
