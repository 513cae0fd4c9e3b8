// Which `Host` and `Origin` headers may reach the core.
//
// The core listens on the loopback interface only, but a web page in any
// browser on the machine can still send requests there; these checks keep
// pages of other sites (and DNS-rebinding tricks) out.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::auth {

// The origins of the desktop shell's web view: its own URL scheme, and its
// name under `.localhost` over http and https. They carry no port.
inline constexpr std::array<std::string_view, 3> kDesktopShellOrigins = {
    "kelvo://localhost",
    "http://kelvo.localhost",
    "https://kelvo.localhost",
};

// `host` (a Host header, or an origin without its scheme) names this core:
// "localhost", "127.0.0.1", "[::1]" or a name ending in ".localhost" (ASCII
// case-insensitive), then ':' and exactly `port` (decimal, an optional '+').
bool host_allowed(std::string_view host, unsigned short port);

// `origin` is the desktop shell, one of `extra`, or "http://" (exact case)
// followed by an allowed host.
bool origin_allowed(std::string_view origin, unsigned short port, std::span<const std::string> extra = {});

}  // namespace kelvo::auth
