// Runs the built kelvo-core for a test and talks to it through its pipes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/runtime/operators.h"
#include "core/runtime/task.h"

namespace kelvo::corebin::testing {

inline process::Command core_command(std::vector<std::string> args, process::EnvPairs env = {}) {
  process::Command c;
  c.program = KELVO_CORE_BIN;
  c.args = std::move(args);
  c.env = std::move(env);
  // A test's own settings must not leak into the core under test.
  c.env_remove = {"KELVO_DATA_DIR", "KELVO_PORT_PREF", "KELVO_LOG", "NO_COLOR", "KELVO_HOOK_URL",
                  "KELVO_HOOK_URL_FILE", "KELVO_HOOK_COMMAND"};
  for (const auto& [name, value] : c.env) std::erase(c.env_remove, name);
  return c;
}

// One running `kelvo-core serve`.
class CoreProcess {
 public:
  CoreProcess(runtime::Runtime& rt, std::vector<std::string> args, process::EnvPairs env = {})
      : CoreProcess(rt, core_command(std::move(args), std::move(env))) {}
  // A command made by `core_command` and changed by the test.
  CoreProcess(runtime::Runtime& rt, const process::Command& command) : rt_(rt) {
    auto child = process::Child::spawn(command, rt.io().get_executor());
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_.emplace(std::move(*child));
  }
  ~CoreProcess() {
    if (child_ && !status_) {
      child_->kill();
      wait();
    }
  }

  // The first line of standard output, or nothing when the core ended first.
  std::optional<std::string> first_line() {
    auto line = runtime::block_on(rt_, child_->read_line());
    if (!line) return std::nullopt;
    return *line;
  }
  // The port of the start-up line.
  std::uint16_t port() {
    auto line = first_line();
    const std::string prefix = "kelvo-core listening on http://127.0.0.1:";
    EXPECT_TRUE(line && line->starts_with(prefix)) << line.value_or("<none>") << "\n" << stderr_text();
    if (!line || !line->starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
  }
  void signal(int sig) { ::kill(child_->pid(), sig); }

  // Reads both outputs to their end and waits for the exit.
  process::ExitStatus wait() {
    if (status_) return *status_;
    runtime::block_on(rt_, [this]() -> runtime::awaitable<void> {
      using namespace runtime::operators;
      auto drain_out = [this]() -> runtime::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto n = co_await child_->read_stdout(buf);
          if (!n || *n == 0) co_return;
          out_.append(buf, *n);
        }
      };
      auto drain_err = [this]() -> runtime::awaitable<void> {
        char buf[4096];
        for (;;) {
          auto n = co_await child_->read_stderr(buf);
          if (!n || *n == 0) co_return;
          err_.append(buf, *n);
        }
      };
      co_await (drain_out() && drain_err());
      status_ = co_await child_->wait();
    }());
    return *status_;
  }
  // Standard error so far; complete after `wait`.
  const std::string& stderr_text() const { return err_; }
  // Standard output after the first line; complete after `wait`.
  const std::string& rest_of_stdout() const { return out_; }

 private:
  runtime::Runtime& rt_;
  std::optional<process::Child> child_;
  std::optional<process::ExitStatus> status_;
  std::string out_, err_;
};

}  // namespace kelvo::corebin::testing
