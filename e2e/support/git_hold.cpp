#include "e2e/support/git_hold.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>
#include <utility>

namespace kelvo::e2e {

namespace fs = std::filesystem;

GitHold::GitHold(fs::path dir, std::string match) : dir_(std::move(dir)), match_(std::move(match)) {
  fs::create_directories(dir_);
  ::mkfifo((dir_ / "gate").c_str(), 0600);
}

GitHold::~GitHold() {
  if (!armed_) return;
  // Disarmed before any run took it: nobody waits.
  std::error_code ec;
  if (fs::remove(dir_ / "armed", ec)) return;
  // Taken: its run opens the gate right after it says so.
  if (wait_reached()) std::ofstream(dir_ / "gate").close();
}

EnvList GitHold::env() const {
  return {{"KELVO_GIT", (fs::path(KELVO_TEST_FIXTURES) / "fake-git" / "git-hold").string()},
          {"FAKE_GIT_HOLD_DIR", dir_.string()},
          {"FAKE_GIT_HOLD_MATCH", match_}};
}

void GitHold::arm() {
  std::error_code ec;
  fs::remove(dir_ / "reached", ec);
  std::ofstream(dir_ / "armed").close();
  armed_ = true;
}

bool GitHold::wait_reached() {
  return eventually([&] { return fs::exists(dir_ / "reached"); });
}

void GitHold::release(bool go) {
  // Opening the writing end waits for the run's reading end.
  std::ofstream gate(dir_ / "gate");
  if (go) gate << "go\n";
  armed_ = false;
}

}  // namespace kelvo::e2e
