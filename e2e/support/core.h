// A kelvo-core started for one test: `serve` on a free port (`--port 0`)
// with its own data folder, the fake agent programs and the fake `gh`.
//
//   TempDir tmp;
//   Core core(tmp.path());
//   auto projects = core.http().get("/api/v1/projects");
//
// The process's standard error is kept in `<base>/core.stderr` and shown
// when a test fails to start the core.
//
// In a sanitized build the core writes what its sanitizer finds (a race, a
// memory error, undefined behaviour) to that standard error and, with
// ThreadSanitizer, carries on: the test would pass over it. When the core
// is stopped, a report there is handed to the observer of
// `set_sanitizer_report_observer` (the e2e fixture fails the running test).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/support/client.h"

namespace kelvo::e2e {

struct CoreOptions {
  // Added to (or replacing in) the environment the core gets.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the core's environment after the defaults and `env`
  // are applied (e.g. KELVO_CLAUDE_BIN, so that only PATH finds `claude`).
  std::vector<std::string> unset;
  // Another build of the program (a benchmark's baseline); the one built
  // here when empty.
  std::filesystem::path program;
  // How the data folder is named to the core: `<base>/data` on the command
  // line (empty), or this text, as given (a relative name is taken from the
  // core's working folder, then `<base>`; `data_dir()` is it made absolute
  // without "." or ".."). With `data_dir_from_env`, in KELVO_DATA_DIR
  // instead of `--data-dir`.
  std::string data_dir_as;
  bool data_dir_from_env = false;
};

// The folder of the fake desktop programs (folder choosers, xdg-open,
// editors); see testing/README.md.
std::filesystem::path fake_desktop();

// Called with a stopped core's whole standard error when it holds a
// sanitizer's report; gives back the observer it replaces. Set it before
// any core starts (not thread-safe against a running stop).
using SanitizerReportObserver = std::function<void(std::string_view log)>;
SanitizerReportObserver set_sanitizer_report_observer(SanitizerReportObserver observer);

// Whether `log` holds a report of ThreadSanitizer, AddressSanitizer,
// LeakSanitizer or UndefinedBehaviorSanitizer.
bool holds_sanitizer_report(std::string_view log);

class Core {
 public:
  // Starts the core with `<base>/data` as its data folder and `<base>/home`
  // as HOME; returns once it printed its listening line. Throws with the
  // core's standard error when it does not get there.
  explicit Core(std::filesystem::path base, CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Http http() const { return Http(port_, token_); }
  // A client without credentials.
  Http anonymous() const { return Http(port_, ""); }

  // What the core wrote on standard error so far.
  std::string log() const;
  // Asks the core to stop (SIGTERM) and waits for it; gives the exit status.
  // Hands a sanitizer's report in its standard error to the observer.
  int stop();

 private:
  std::filesystem::path base_;
  std::filesystem::path data_dir_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace kelvo::e2e
