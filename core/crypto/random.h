// Bytes from the operating system's entropy source.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace kelvo::crypto {

// Fills `out[0, n)`, retrying interrupted and short reads. On failure
// ("cannot read the entropy source: {reason}") the bytes read so far are
// kept and the rest is left as it was.
Result<void> random_bytes(unsigned char* out, std::size_t n);

}  // namespace kelvo::crypto
