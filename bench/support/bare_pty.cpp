/*
 * Runs a program on a new pseudo-terminal and drains its output, counting bytes and reads.
 * Starting hands the caller a pid and a master descriptor; reading to the end closes one and reaps
 * the other, so a BarePty goes through it once.
 */
#include "bench/support/bare_pty.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvo::bench {

BarePty start_bare_pty(const std::vector<std::string>& argv) {
  // Built before the fork: the child only execs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 32;
  BarePty pty;
  pty.pid = ::forkpty(&pty.master, nullptr, nullptr, &size);
  if (pty.pid < 0) throw std::runtime_error("forkpty failed");
  // execvp returns only on failure, which the parent sees as a terminal that ends, not as an
  // exception.
  if (pty.pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pty;
}

BareRead read_bare_pty_to_end(BarePty pty, std::size_t read_size) {
  std::vector<char> buf(read_size);
  BareRead got;
  for (;;) {
    const ssize_t n = ::read(pty.master, buf.data(), buf.size());
    if (n > 0) {
      got.bytes += static_cast<std::uint64_t>(n);
      ++got.reads;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the child side is gone
    }
  }
  // Taken before the close and the wait, so reaping is not timed.
  got.ended = std::chrono::steady_clock::now();
  ::close(pty.master);
  ::waitpid(pty.pid, nullptr, 0);
  return got;
}

}  // namespace kelvo::bench
