// A loopback port for tests that must name a port before a server binds it.
//
// A port found free and then released can be taken at once by anything
// that binds port 0 or connects out: the kernel hands those out from the
// ephemeral range, and a busy suite does both all the time. A port below
// that range is never handed out that way, so once found free it stays
// free unless something binds it by number, which no test does.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvo::testing {

// A free 127.0.0.1 TCP port below the kernel's ephemeral range (and so
// outside the session port-lease range above it); nullopt when none of a
// few hundred random candidates is free, or when the range leaves no room
// below it.
std::optional<std::uint16_t> quiet_port();

}  // namespace kelvo::testing
