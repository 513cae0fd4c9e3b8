// A program in a pseudo-terminal of its own (120 columns, 32 rows), opened
// with forkpty, with none of the core's machinery: what the bare
// broadcaster (bare_pty_ws.h) and the bare shells of the memory benchmarks
// start, and, read in a plain loop that keeps nothing, the floor under the
// terminal figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::bench {

struct BarePty {
  pid_t pid = -1;
  int master = -1;
};

// Starts `argv` (found through PATH) on the child side. Throws
// std::runtime_error "forkpty failed" when no terminal or child can be made.
BarePty start_bare_pty(const std::vector<std::string>& argv);

struct BareRead {
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::chrono::steady_clock::time_point ended;  // when the end was read
};

// Reads the terminal `read_size` bytes at a time until its end (the child
// and its descendants have let go of it), then closes it and reaps the child.
BareRead read_bare_pty_to_end(BarePty pty, std::size_t read_size);

}  // namespace kelvo::bench
