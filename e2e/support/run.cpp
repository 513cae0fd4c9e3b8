/*
 * Runs a helper program to its end and collects what it prints. The child gets the test's
 * environment with the given pairs laid over it, and its standard output and error share one pipe,
 * so they arrive interleaved as written. The git helper adds a fixed identity and shuts out the
 * user's and the system's configuration, so that commits do not depend on the machine, and turns a
 * non-zero exit into an exception.
 */
#include "e2e/support/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kelvo::e2e {

namespace fs = std::filesystem;

std::vector<std::string> environment_with(const EnvList& env, std::string_view drop_prefix) {
  const auto set_here = [&](const std::string& entry, std::size_t from) {
    for (std::size_t i = from; i < env.size(); ++i) {
      const auto& name = env[i].first;
      // The '=' check keeps the name PATH from matching an entry such as PATHS=x.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!drop_prefix.empty() && entry.starts_with(drop_prefix)) continue;
    if (!set_here(entry, 0)) envs.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    std::string entry = env[i].first + "=" + env[i].second;
    // Looks only at later pairs: of A=1 and A=2 the first is skipped, as A is set again at index
    // 1, and A=2 stays.
    if (!set_here(entry, i + 1)) envs.push_back(std::move(entry));
  }
  return envs;
}

RunResult run(const std::vector<std::string>& argv, const fs::path& cwd, const EnvList& env) {
  std::vector<std::string> envs = environment_with(env);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made on 1 and 2
  // stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a writing end, the read loop below would never see the end of the pipe.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  RunResult result;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would block, and
  // waiting first would then never finish.
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is given as a shell does: signal 9 becomes 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string git(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, cwd,
               {{"GIT_AUTHOR_NAME", "Test"},
                {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                {"GIT_COMMITTER_NAME", "Test"},
                {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                {"GIT_CONFIG_NOSYSTEM", "1"}});
  if (r.exit_code != 0) {
    std::string cmd = "git";
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed in " + cwd.string() + ": " + r.out);
  }
  return r.out;
}

}  // namespace kelvo::e2e
