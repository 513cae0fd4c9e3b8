// Running helper programs (git, the fake gh) from tests and waiting for
// conditions the core reaches in the background.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace kelvo::e2e {

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output followed by standard error
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The test's own environment with `env` set over it ("NAME=value" entries;
// of two pairs of one name the later wins), leaving out the test's variables
// whose names start with `drop_prefix` when it is not empty.
std::vector<std::string> environment_with(const EnvList& env, std::string_view drop_prefix = {});

// Runs `argv` in `cwd` with the test's environment plus `env`, and waits.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const EnvList& env = {});

// Runs git in `cwd`; throws with git's output when it fails.
std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// The shared temporary folder, file helpers and polling, under the suite's
// names.
using kelvo::testing::eventually;
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

}  // namespace kelvo::e2e
