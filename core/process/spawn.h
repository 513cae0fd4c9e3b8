// Starting a child with posix_spawn: the part shared by the asynchronous and
// the synchronous runners. Internal to core/process.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/result.h"
#include "core/process/process.h"

namespace kelvo::process::detail {

// A started child and the parent's ends of its pipes (-1 when absent). All
// descriptors are close-on-exec and non-blocking.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

Result<Spawned> spawn(const Command& cmd);

// Reaps `pid`, blocking; the decoded status.
ExitStatus reap(pid_t pid);
// Decodes a waitpid status.
ExitStatus decode(int wstatus);

void close_fd(int& fd);

// One write(2) to a pipe whose reader may be gone: fails with EPIPE instead
// of raising SIGPIPE, whatever the process does with that signal.
ssize_t write_some(int fd, std::string_view bytes);

}  // namespace kelvo::process::detail
