// A fixed git identity for the commits tests and benchmarks make.
#pragma once

namespace kelvo::testing {

// Sets "Test <test@example.com>" as author and committer for every git this
// process and its children run, and keeps the machine's system-wide git
// configuration out. A test that also points HOME at its own folder sees
// none of the user's git settings.
void use_test_git_identity();

}  // namespace kelvo::testing
