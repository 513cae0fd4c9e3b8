/*
 * Measures a tmux server's own resident memory as it gains shells batch by batch. Each tmux
 * command is a child process that is run to its end with its output captured, and any failure
 * becomes an exception. One object owns the private folder, the socket in it and the count of
 * sessions, and its destructor stops the server before deleting the folder. Per batch the order is
 * fixed: add the sessions, wait for their prompts, then read the memory from /proc.
 */
#include "bench/support/tmux_shells.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo::bench {

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs `argv` (found through PATH) with standard output captured and
// standard error with it; waits for it.
Ran run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the exec in the child. The cast only satisfies
  // execvp's signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec drops both original pipe ends in the program started, leaving it just the dup2
  // copies on 1 and 2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Ran r;
  char buf[4096];
  // Read to end of file before waiting: a child that fills the pipe would block forever if the
  // parent waited for its exit first.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1. A program that could not be executed gives 127, which is
  // how tmux_found() sees a missing tmux.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Server {
 public:
  Server() {
    char dir[] = "/tmp/tmux-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    socket_ = dir_ + "/socket";
  }
  ~Server() {
    // No server exists until a session has been created, so there is nothing to kill before that.
    if (started_) run({"tmux", "-S", socket_, "kill-server"});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    Ran r = run(args);
    // Five words are inserted in front, so args[5] is the subcommand: a failure reads "tmux
    // new-session: ...".
    if (r.status != 0) throw std::runtime_error("tmux " + args[5] + ": " + r.out);
    return r.out;
  }

  void add_shell(const std::string& shell) {
    // Names run s0, s1 and so on, as the count rises only after a success. pid() relies on s0
    // existing.
    tmux({"new-session", "-d", "-s", "s" + std::to_string(count_), "-x", "120", "-y", "36", shell});
    ++count_;
    started_ = true;
  }

  int pid() { return std::stoi(tmux({"display-message", "-p", "-t", "s0", "#{pid}"})); }

  // Waits until every pane has drawn its shell's prompt: its cursor has
  // left the top left corner. One listing of all panes per look.
  void wait_for_prompts() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const std::string cursors = tmux({"list-panes", "-a", "-F", "#{cursor_x},#{cursor_y}"});
      int drawn = 0;
      std::size_t at = 0;
      for (std::size_t end; (end = cursors.find('\n', at)) != std::string::npos; at = end + 1) {
        // Adds 1 for each line other than "0,0": "0,0\n2,0\n" gives 1, so with two sessions the
        // loop looks again.
        drawn += cursors.compare(at, end - at, "0,0") != 0;
      }
      if (drawn == count_) return;
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("a tmux shell showed no prompt");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string dir_;
  std::string socket_;
  int count_ = 0;
  bool started_ = false;
};

}  // namespace

bool tmux_found() { return run({"tmux", "-V"}).status == 0; }

long resident_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB", stol skips the blanks after the colon and stops at the unit, giving
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

ShellMemory tmux_shell_memory(const std::string& shell) {
  Server server;
  int pid = -1;
  return ShellMemory::read([&](int count) {
    for (int i = 0; i < count; ++i) server.add_shell(shell);
    server.wait_for_prompts();
    // Asked once, after the first batch, because the server only runs from its first session on;
    // later batches reuse it.
    if (pid < 0) pid = server.pid();
    return resident_kb(pid);
  });
}

}  // namespace kelvo::bench
