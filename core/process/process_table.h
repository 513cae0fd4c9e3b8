// The system's processes as /proc lists them: who is whose child, which
// group and session each is in, and whether it is still alive.
//
// Guarantees: a snapshot read at the call, one entry per process whose stat
// could be read; a process that ends while it is read is left out. The
// command name in stat may hold anything, parentheses included, so the
// fields are taken after its last closing parenthesis.
//
// Thread: any; takes no lock and blocks on /proc reads only.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kelvo::process {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool zombie = false;  // ended ("Z") or dead ("X"), not yet reaped
};

std::vector<ProcessEntry> process_table();

}  // namespace kelvo::process
