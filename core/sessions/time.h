// The wall clock as the session service records it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo::sessions {

// Milliseconds since the Unix epoch.
inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelvo::sessions
