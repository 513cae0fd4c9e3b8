/*
 * Runs two lists of names through env_allowed, one that must be refused and one that must pass.
 * The lists work against each other: HOME is refused but HOMEPAGE passes, and KELVO_ROOT is
 * refused but KELVO_ROOTS passes, so turning such a whole-name rule into a prefix rule fails the
 * second test.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/env_allowed.h"

namespace kelvo::config {
namespace {

TEST(EnvAllowedTest, RefusesReservedNamesInAnyCase) {
  for (const char* name :
       {"KELVO_ROOT", "kelvo_root", "Kelvo_Worktree", "KELVO_SESSION", "KELVO_SESSION_ID", "KELVO_BRANCH",
        "KELVO_PROJECT", "KELVO_HOOK_URL", "KELVO_HOOK_URL_FILE", "KELVO_GIT", "KELVO_CODEX_BIN", "KELVO_CLAUDE_BIN", "KELVO_ACCOUNT_URL",
        "KELVO_PORT", "KELVO_PORT_1", "kelvo_port_9", "KELVO_PORTX", "KELVO_PORTS_EXTRA", "ANTHROPIC_API_KEY",
        "anthropic_base_url", "CLAUDE_CONFIG_DIR", "OPENAI_API_KEY", "DYLD_INSERT_LIBRARIES", "LD_PRELOAD",
        "ld_library_path", "ENV", "HOME", "home", "SHELL", "BASH_ENV", "ALL_PROXY", "HTTP_PROXY", "https_proxy",
        "NODE_OPTIONS", "PYTHONSTARTUP", "NODE_EXTRA_CA_CERTS"}) {
    EXPECT_FALSE(env_allowed(name)) << name;
  }
}

TEST(EnvAllowedTest, AllowsEverythingElse) {
  // KELVO_PORTS passes in either case although KELVO_PORTX and KELVO_PORTS_EXTRA are refused
  // above, so it is an exact exception to the KELVO_PORT prefix. The empty name passes too: being
  // allowed does not mean being well formed.
  for (const char* name : {"", "KELVO_PORTS", "kelvo_ports", "DATABASE_URL", "PATH", "NODE_ENV", "KELVO_ROOTS",
                           "MY_KELVO_ROOT", "ENVIRONMENT", "HOMEPAGE", "SHELLCHECK_OPTS", "LD", "CLAUDE",
                           "XANTHROPIC_", "KELVO_SESSIONS", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(env_allowed(name)) << name;
  }
}

}  // namespace
}  // namespace kelvo::config
