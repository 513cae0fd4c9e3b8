// A git that stops one chosen run of the core until the test lets it go
// (testing/fake-git/git-hold): the test catches the core inside that run,
// changes what it likes meanwhile, then lets the run go on or fail.
//
//   GitHold hold(tmp.path() / "hold", "worktree add");
//   options.env = hold.env();   // in core_options()
//   hold.arm();                 // the next matching run stops
//   ASSERT_TRUE(hold.wait_reached());
//   hold.release(true);         // the real git runs (false: the run fails)
//
// A run still stopped when the object goes is made to fail, so no git is
// left waiting on the test. One test thread.
#pragma once

#include <filesystem>
#include <string>

#include "e2e/support/run.h"

namespace kelvo::e2e {

class GitHold {
 public:
  // Makes `dir` and its gate; `match` is the text a held run's arguments
  // contain.
  GitHold(std::filesystem::path dir, std::string match);
  ~GitHold();
  GitHold(const GitHold&) = delete;
  GitHold& operator=(const GitHold&) = delete;

  // KELVO_GIT and the fake's switches, for the core's environment.
  EnvList env() const;
  // The next matching run stops.
  void arm();
  // Whether a run stopped (waits for it).
  bool wait_reached();
  // Lets the stopped run go on with the real git, or fail.
  void release(bool go);
  // The stopped run is gone without passing the gate (it died with its
  // core): nothing is left to let go.
  void forget() { armed_ = false; }

 private:
  std::filesystem::path dir_;
  std::string match_;
  bool armed_ = false;  // armed, and not released since
};

}  // namespace kelvo::e2e
