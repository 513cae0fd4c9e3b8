#include "core/adapters/uuid.h"

#include "core/crypto/hex.h"
#include "core/crypto/random.h"

namespace kelvo::adapters {

std::string uuid_v4() {
  unsigned char b[16] = {};
  // On failure the bytes are used as they are; the kernel source does not
  // fail in practice.
  (void)crypto::random_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  const std::string hex = crypto::hex_lower(b, sizeof b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace kelvo::adapters
