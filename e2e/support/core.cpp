#include "e2e/support/core.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "e2e/support/run.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListening = "kelvo-core listening on http://127.0.0.1:";

// Waits for `pid` up to `guard`; the exit status, or -1 when it still runs.
int wait_for(pid_t pid, std::chrono::milliseconds guard) {
  auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SanitizerReportObserver& report_observer() {
  static SanitizerReportObserver observer;
  return observer;
}

// The folder of the fake agent programs, and of the fake gh.
fs::path fake_agents() { return fs::path(KELVO_TEST_FIXTURES) / "fake-agents"; }
fs::path fake_gh() { return fs::path(KELVO_TEST_FIXTURES) / "fake-gh"; }

}  // namespace

SanitizerReportObserver set_sanitizer_report_observer(SanitizerReportObserver observer) {
  return std::exchange(report_observer(), std::move(observer));
}

bool holds_sanitizer_report(std::string_view log) {
  // Each sanitizer's report opens with one of these (UBSan's follows the
  // source position of the fault).
  for (std::string_view mark : {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                                ": runtime error: "}) {
    if (log.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

fs::path fake_desktop() { return fs::path(KELVO_TEST_FIXTURES) / "fake-desktop"; }

Core::Core(fs::path base, CoreOptions options)
    : base_(std::move(base)), data_dir_(base_ / "data"), home_(base_ / "home") {
  fs::create_directories(home_);
  // The user's git identity, as any developer machine has one.
  write_file(home_ / ".gitconfig", "[user]\n\tname = Test User\n\temail = test@example.invalid\n");

  const char* path = std::getenv("PATH");
  EnvList env{
      {"HOME", home_.string()},
      {"PATH", fake_gh().string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"SHELL", "/bin/sh"},
      {"KELVO_CLAUDE_BIN", (fake_agents() / "claude").string()},
      {"KELVO_CODEX_BIN", (fake_agents() / "codex").string()},
      {"KELVO_NO_AI_TITLES", "1"},
      {"GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"NO_COLOR", "1"},
  };
  // A debugging run may ask the cores for a finer log.
  if (const char* filter = std::getenv("E2E_KELVO_LOG")) env.emplace_back("KELVO_LOG", filter);
  for (auto& e : options.env) env.push_back(std::move(e));
  const std::string data_arg = options.data_dir_as.empty() ? data_dir_.string() : options.data_dir_as;
  if (!options.data_dir_as.empty()) data_dir_ = (base_ / options.data_dir_as).lexically_normal();
  if (options.data_dir_from_env) env.emplace_back("KELVO_DATA_DIR", data_arg);

  // The test's own KELVO_* variables never leak in.
  std::vector<std::string> envs = environment_with(env, "KELVO_");
  std::erase_if(envs, [&](const std::string& entry) {
    return std::any_of(options.unset.begin(), options.unset.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
  });

  const std::string program = options.program.empty() ? std::string(KELVO_CORE_BIN) : options.program.string();
  std::vector<std::string> argv{program, "serve", "--port", "0"};
  if (!options.data_dir_from_env) argv.insert(argv.end(), {"--data-dir", data_arg});
  const std::string cwd = base_.string();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = base_ / "core.stdout";
  const fs::path err = base_ / "core.stderr";
  // Opened before the fork: the child only duplicates descriptors.
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open the core's output files");
  const pid_t parent = ::getpid();
  int rc = 0;
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed by its time limit must not leave its core running:
    // the core goes when the test process does.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so that whatever it leaves behind can be
    // ended as one.
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) rc = errno;
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (rc != 0) throw std::runtime_error(std::string("cannot start kelvo-core: ") + std::strerror(rc));

  std::string line;
  bool up = eventually([&] {
    std::string text = read_file(out);
    auto at = text.find(kListening);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      line = text.substr(at, text.find('\n', at) - at);
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended before it listened
      return true;
    }
    return false;
  }, std::chrono::seconds(60));
  if (!up || line.empty()) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_for(pid_, std::chrono::seconds(10));
      pid_ = -1;
    }
    throw std::runtime_error("kelvo-core did not start; its standard error:\n" + read_file(err));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(kListening.size())));
  token_ = read_file(data_dir_ / "core.token");
}

Core::~Core() {
  if (pid_ > 0) stop();
}

std::string Core::log() const { return read_file(base_ / "core.stderr"); }

int Core::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = wait_for(pid_, std::chrono::seconds(30));
  if (status == -1) {
    kill(-pid_, SIGKILL);
    status = wait_for(pid_, std::chrono::seconds(10));
  }
  // Whatever the core started and left behind (agents stop on their own
  // after their terminal closes, but a stuck one must not outlive the test).
  kill(-pid_, SIGKILL);
  pid_ = -1;
  if (report_observer()) {
    const std::string text = log();
    if (holds_sanitizer_report(text)) report_observer()(text);
  }
  return status;
}

}  // namespace kelvo::e2e
