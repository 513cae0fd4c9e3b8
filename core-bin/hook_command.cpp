/*
 * Builds the command that starts this program's `hook` subcommand, from an override or from the
 * running executable's own path.
 */
#include "core-bin/hook_command.h"

#include <limits.h>
#include <unistd.h>

#include "base/env.h"
#include "base/utf8.h"

namespace kelvo::corebin {

std::string quoted_hook_command(std::string_view executable) {
  std::string out = "\"";
  for (char c : executable) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += "\" hook";
  return out;
}

std::string hook_command() {
  if (auto custom = env_text("KELVO_HOOK_COMMAND")) return *custom;
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // `readlink` adds no ending zero, so the length must come from `n`.
  std::string exe = n > 0 ? lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n))) : "kelvo-core";
  return quoted_hook_command(exe);
}

}  // namespace kelvo::corebin
