// Running helper programs (git, the fake gh) from tests and waiting for
// conditions the core reaches in the background.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/temp_dir.h"

namespace kelvo::e2e {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output followed by standard error
};

// Runs `argv` in `cwd` with the test's environment plus `env`, and waits.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs git in `cwd`; throws with git's output when it fails.
std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// Polls `done` until it holds; false when `guard` passed first. The guard
// only keeps a broken core from hanging the suite: it is never the subject
// of a test.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds guard = std::chrono::seconds(30));

// The shared temporary folder and file helpers, under the suite's names.
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

}  // namespace kelvo::e2e
