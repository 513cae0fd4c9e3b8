// The wall clock as this program records it: milliseconds since the Unix
// epoch, the unit of every stored or sent instant.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo {

inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelvo
