#include "core/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kelvo::auth {
namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("cannot read the entropy source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return to_hex(bytes, sizeof bytes);
}

std::optional<std::string> bearer_or_cookie(const server::Headers& headers) {
  if (auto auth = headers.first("authorization")) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (server::is_visible_ascii(*auth) && auth->substr(0, kPrefix.size()) == kPrefix) {
      return std::string(trim(auth->substr(kPrefix.size())));
    }
  }
  auto cookie = headers.first("cookie");
  if (!cookie || !server::is_visible_ascii(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    auto semi = rest.find(';');
    auto piece = trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "kelvo_session") {
      return std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string token_hash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return to_hex(digest, sizeof digest);
}

}  // namespace kelvo::auth
