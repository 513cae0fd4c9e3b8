// Identifiers of the core's rows and objects: ULIDs in their 26-character
// text form (Crockford base 32, upper case). The first 48 bits are the
// creation time in Unix milliseconds, so identifiers made in different
// milliseconds sort by time, as numbers and as text; the other 80 bits are
// random, so two made in the same millisecond are ordered at random.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// A new identifier. Never fails.
std::string new_id();

namespace ids {

// The text form of the identifier made of `ms` and `random` (80 bits, the
// first 10 bytes used). Exposed for tests.
std::string encode_ulid(std::uint64_t ms, const std::array<std::uint8_t, 10>& random);

// When the identifier `id` was made, in Unix milliseconds: what its first
// ten characters say. Nothing for text that is not an identifier of this
// form (26 characters of the alphabet above, upper case, the first at most
// '7').
std::optional<std::uint64_t> made_ms(std::string_view id);

}  // namespace ids
}  // namespace kelvo
