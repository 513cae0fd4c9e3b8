#include "core/auth/origins.h"

#include <cstdint>

#include "base/ascii.h"

namespace kelvo::auth {
namespace {

bool parse_port(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays small enough that the next multiplication can't
    // overflow, however long the text is.
    if (v > 65535) return false;
  }
  out = v;
  return true;
}

}  // namespace

bool host_allowed(std::string_view host, unsigned short port) {
  // The last colon, because "[::1]:8080" has others inside the name. A bare "[::1]" yields "1]" as
  // its port and is refused.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::uint32_t given = 0;
  if (!parse_port(host.substr(colon + 1), given) || given != port) return false;
  // Compared in place, without a lower-cased copy: this runs on every request.
  std::string_view name = host.substr(0, colon);
  if (ascii_iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]") return true;
  constexpr std::string_view kSuffix = ".localhost";
  return name.size() >= kSuffix.size() && ascii_iequals(name.substr(name.size() - kSuffix.size()), kSuffix);
}

bool origin_allowed(std::string_view origin, unsigned short port, std::span<const std::string> extra) {
  for (auto shell : kDesktopShellOrigins) {
    if (origin == shell) return true;
  }
  for (const auto& e : extra) {
    if (origin == e) return true;
  }
  constexpr std::string_view kHttp = "http://";
  if (origin.substr(0, kHttp.size()) != kHttp) return false;
  return host_allowed(origin.substr(kHttp.size()), port);
}

}  // namespace kelvo::auth
