// The baseline of the memory benchmarks: tmux holding live shells, one
// detached tmux session each (120 columns, 36 rows, no configuration file),
// in a server of its own on a private socket.
//
// What is counted is the tmux server's own resident memory (VmRSS of its
// process); the shells are its children and are left out, as the shells of
// the measured side are.
#pragma once

#include <string>

#include "bench/support/shell_memory.h"

namespace kelvo::bench {

// Whether a `tmux` program is on the PATH.
bool tmux_found();

// Starts a tmux server and gives it shells running `shell` in the batches
// of ShellMemory, reading the server's memory once each shell of a batch
// has drawn its prompt; then stops the server and its shells. Throws
// std::runtime_error with tmux's words when a command fails, or when a
// shell shows nothing within a minute.
ShellMemory tmux_shell_memory(const std::string& shell);

// A process's resident memory in KB (VmRSS), -1 when it is gone.
long resident_kb(int pid);

}  // namespace kelvo::bench
