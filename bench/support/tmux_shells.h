// The baseline of the memory benchmarks: tmux holding live shells, one
// detached tmux session each (120 columns, 36 rows, no configuration file),
// in a server of its own on a private socket.
//
// What is counted is the tmux server's own resident memory (VmRSS of its
// process); the shells are its children and are left out, as the shells of
// the measured side are.
#pragma once

#include <optional>
#include <string>

namespace kelvo::bench {

// The resident memory of one server as shells were added to it.
struct ShellGrowth {
  long first_kb = 0;  // after the first batch had shown its prompts
  long last_kb = 0;   // after the added batch had too
  int added = 0;
  // (last − first) / added
  double kb_per_shell() const { return static_cast<double>(last_kb - first_kb) / added; }
};

// Whether a `tmux` program is on the PATH.
bool tmux_found();

// Starts a tmux server, gives it `first` shells running `shell`, waits until
// each has drawn its prompt and reads the server's memory; then `added` more
// alike and reads it again; then stops the server and its shells. Throws
// std::runtime_error with tmux's words when a command fails, or when a shell
// shows nothing within a minute.
ShellGrowth tmux_shell_growth(int first, int added, const std::string& shell);

// A process's resident memory in KB (VmRSS), -1 when it is gone.
long resident_kb(int pid);

}  // namespace kelvo::bench
