// Bytes as lower-case hexadecimal text, and SHA-256 digests in that form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::crypto {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(const unsigned char* bytes, std::size_t n);

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace kelvo::crypto
