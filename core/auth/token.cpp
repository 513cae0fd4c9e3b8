/*
 * Picks the presented token out of the request headers as a view without copying, and supplies the
 * comparison and hash used on tokens. An `Authorization` header that cannot be used falls through
 * to the cookie, but a Bearer one ends the search.
 */
#include "core/auth/token.h"

#include <openssl/crypto.h>

#include "core/crypto/hex.h"

namespace kelvo::auth {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> bearer_or_cookie(const server::Headers& headers) {
  if (auto auth = headers.first("authorization")) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (server::is_visible_ascii(*auth) && auth->substr(0, kPrefix.size()) == kPrefix) {
      // Returns even when nothing is left after trimming, so an empty Bearer token hides a valid
      // cookie.
      return trim(auth->substr(kPrefix.size()));
    }
  }
  auto cookie = headers.first("cookie");
  if (!cookie || !server::is_visible_ascii(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    auto semi = rest.find(';');
    auto piece = trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    // Only the outside of the piece was trimmed. "kelvo_session =tok" therefore has a name ending
    // in a blank and does not match, and "kelvo_session= tok" keeps the blank in its value.
    if (eq != std::string_view::npos && piece.substr(0, eq) == "kelvo_session") {
      return piece.substr(eq + 1);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Has to come first: the comparison below reads `a.size()` bytes from both.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string token_hash(std::string_view token) { return crypto::sha256_hex(token); }

}  // namespace kelvo::auth
