// Runs a measurement in a child process forked for it, so that it starts
// from this process's state at the fork and leaves nothing behind: a
// memory figure read there is not shaped by what earlier repetitions
// allocated and freed.
//
//   std::optional<Figures> f = kelvo::bench::in_forked_child<Figures>([] { ... });
//
// Fork only while this process has no other thread: the child gets the
// calling thread alone, and a lock another thread held stays held there.
// `fn` returns a trivially copyable value, sent back through a pipe; an
// exception in the child, or a child that dies, gives nothing.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kelvo::bench {

template <class T, class Fn>
std::optional<T> in_forked_child(Fn&& fn) {
  static_assert(std::is_trivially_copyable_v<T>, "the value crosses a pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    try {
      const T value = fn();
      ssize_t ignored = write(fds[1], &value, sizeof value);
      (void)ignored;
    } catch (...) {
    }
    // Whatever the measurement made is left to the exit: tearing it down
    // is not measured.
    _exit(0);
  }
  close(fds[1]);
  T value{};
  const ssize_t got = read(fds[0], &value, sizeof value);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (got != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

}  // namespace kelvo::bench
