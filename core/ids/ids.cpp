#include "core/ids/ids.h"

#include <openssl/rand.h>

#include "core/crypto/random.h"
#include "core/time/clock.h"

namespace kelvo {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void fill_random(std::uint8_t* out, std::size_t n) {
  // OpenSSL's generator is a CSPRNG seeded from the system with per-thread
  // state; the system call is the fallback should it ever refuse.
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  (void)crypto::random_bytes(out, n);
}

}  // namespace

namespace ids {

std::string encode_ulid(std::uint64_t ms, const std::array<std::uint8_t, 10>& random) {
  // 128 bits: 48 of time, 80 of randomness, big-endian.
  unsigned __int128 v = static_cast<unsigned __int128>(ms & 0xFFFF'FFFF'FFFFull) << 80;
  for (int i = 0; i < 10; ++i) v |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));
  std::string out(26, '0');
  // 26 characters of 5 bits cover 130 bits: the first holds the top 3.
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::optional<std::uint64_t> made_ms(std::string_view id) {
  const std::string_view alphabet(kAlphabet, sizeof kAlphabet - 1);
  if (id.size() != 26 || id.find_first_not_of(alphabet) != std::string_view::npos || id[0] > '7') {
    return std::nullopt;
  }
  std::uint64_t ms = 0;
  for (char c : id.substr(0, 10)) ms = (ms << 5) | alphabet.find(c);
  return ms;
}

}  // namespace ids

std::string new_id() {
  const std::int64_t ms = now_ms();
  std::array<std::uint8_t, 10> random{};
  fill_random(random.data(), random.size());
  return ids::encode_ulid(static_cast<std::uint64_t>(ms), random);
}

}  // namespace kelvo
