// Bytes and secret tokens from the operating system's entropy source.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace kelvo::crypto {

// Fills `out[0, n)`, retrying interrupted and short reads. On failure
// ("cannot read the entropy source: {reason}") the bytes read so far are
// kept and the rest is left as it was.
Result<void> random_bytes(unsigned char* out, std::size_t n);

// 32 bytes from the operating system's entropy source as 64 lower-case
// hexadecimal characters. Every secret token of the core is made here.
Result<std::string> random_token();

}  // namespace kelvo::crypto
