#include "core/pty/spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/os_error.h"
#include "base/path_search.h"
#include "core/paths/account_home.h"
#include "core/process/group_record.h"
#include "core/process/spawn.h"

namespace kelvo::pty {
namespace {

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  EnvPairs env = inherited_env();
  merge_env(env, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  merge_env(env, extra);
  return env;
}

std::filesystem::path working_folder(const std::filesystem::path& cwd,
                                     const std::optional<std::string>& home) {
  std::error_code ec;
  if (!cwd.empty() && std::filesystem::is_directory(cwd, ec)) return cwd;
  if (home && !home->empty()) return *home;
  if (auto h = paths::account_home()) return *h;
  return "/";
}

Result<std::string> find_program(std::string_view program, const std::filesystem::path& cwd,
                                 const std::optional<std::string>& path_value) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::string message = "Unable to spawn " + std::string(program) + " because:\n";
  if (!path_value) return Error(message + "Unable to resolve the PATH");
  auto search = search_path(program, *path_value, PathRule{cwd});
  if (search.found) return std::move(*search.found);
  for (const auto& [candidate, kind] : search.passed_over) {
    message += candidate + (kind == Candidate::folder ? " exists but is a directory.\n"
                                                      : " exists but is not executable.\n");
  }
  return Error(message + "No viable candidates found in PATH " + *path_value);
}

Result<SpawnedChild> spawn_in_pty(const PtyCommand& command) {
  auto env = child_environment(command.env);
  // Whatever the program starts carries its group's token: the next start
  // of the core ends what is left of it after a core that was killed.
  const std::optional<std::string> token = process::new_group_token();
  if (token) merge_env(env, {{std::string(process::kGroupTokenVar), *token}});
  auto cwd = working_folder(command.cwd, env_value(env, "HOME"));
  auto path = find_program(command.program, cwd, env_value(env, "PATH"));
  if (!path) return std::move(path).error().context("starting " + command.program);

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> env_text = env_lines(env);
  std::vector<char*> envp;
  for (auto& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy;
  arg_copy.push_back(command.program);
  arg_copy.insert(arg_copy.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd_text = cwd.string();

  winsize ws{};
  ws.ws_row = command.rows;
  ws.ws_col = command.cols;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return os_error(errno).context("opening a pseudo-terminal");
  }
  // Close-on-exec at once: another thread may start a program any moment,
  // and a stray copy of the slave side would keep our reads from ending.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  master = process::detail::above_stdio(master);
  slave = process::detail::above_stdio(slave);
  if (master < 0 || slave < 0) {
    int err = errno;
    close_quietly(master);
    close_quietly(slave);
    return os_error(err).context("opening a pseudo-terminal");
  }

  // A new session with the terminal as its controlling terminal and
  // standard streams; ended with the core, whatever ends the core.
  process::detail::ChildPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  for (auto& io : plan.stdio) io.fd = slave;
  plan.cwd = cwd_text.c_str();
  plan.new_session = true;
  auto started = process::detail::start_child(plan);
  close(slave);
  if (!started) {
    close(master);
    return std::move(started).error().context("starting " + command.program);
  }
  if (token) process::record_group(*started, *token);
  return SpawnedChild{master, *started};
}

}  // namespace kelvo::pty
