#include "testing/support/git_identity.h"

#include <stdlib.h>

namespace kelvo::testing {

void use_test_git_identity() {
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

}  // namespace kelvo::testing
