/*
 * Decides by name alone whether a configured variable is let through, checking an upper-cased copy
 * against exact names, the port names and a few prefixes.
 */
#include "config/env_allowed.h"

#include <string>

namespace kelvo::config {
namespace {

// Entries here and in the prefixes must be upper case, or the upper-cased name would never match
// them.
constexpr std::string_view kRefused[] = {
    "KELVO_ROOT",  "KELVO_WORKTREE", "KELVO_SESSION",  "KELVO_SESSION_ID", "KELVO_BRANCH",
    "KELVO_PROJECT", "KELVO_HOOK_URL", "KELVO_HOOK_URL_FILE", "KELVO_GIT", "KELVO_CODEX_BIN",  "KELVO_CLAUDE_BIN",
    "KELVO_ACCOUNT_URL", "ENV",       "HOME",           "SHELL",            "BASH_ENV",
    "ALL_PROXY",   "HTTP_PROXY",     "HTTPS_PROXY",    "NODE_OPTIONS",     "PYTHONSTARTUP",
    "NODE_EXTRA_CA_CERTS",
};

constexpr std::string_view kRefusedPrefixes[] = {"ANTHROPIC_", "CLAUDE_", "OPENAI_", "DYLD_", "LD_"};

}  // namespace

bool env_allowed(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    // Plain ASCII arithmetic, so the locale has no say; other bytes stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view n = upper;
  for (auto r : kRefused) {
    if (n == r) return false;
  }
  // KELVO_PORT, KELVO_PORT_1 … are the session's ports; KELVO_PORTS is not.
  if (n.starts_with("KELVO_PORT") && n != "KELVO_PORTS") return false;
  for (auto p : kRefusedPrefixes) {
    if (n.starts_with(p)) return false;
  }
  return true;
}

}  // namespace kelvo::config
