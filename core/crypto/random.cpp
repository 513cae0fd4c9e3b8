/*
 * Fills buffers from the kernel's random source and encodes 32 such bytes as a token; if the fill
 * fails, the caller gets the error and no token.
 */
#include "core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/crypto/hex.h"

namespace kelvo::crypto {

Result<void> random_bytes(unsigned char* out, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    // May return fewer bytes than asked, so each round requests only what is left, starting after
    // the bytes already filled.
    ssize_t got = ::getrandom(out + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("cannot read the entropy source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

Result<std::string> random_token() {
  unsigned char bytes[32];
  if (auto filled = random_bytes(bytes, sizeof bytes); !filled) return std::move(filled).error();
  return hex_lower(bytes, sizeof bytes);
}

}  // namespace kelvo::crypto
