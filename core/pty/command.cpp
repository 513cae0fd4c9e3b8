/*
 * Turns a script into a program and argument list; the script is always the last argument, whole
 * and unsplit, whichever shell runs it.
 */
#include "core/pty/command.h"

namespace kelvo::pty {

ShellCommand shell_command(const std::string& script,
                           const std::optional<std::vector<std::string>>& shell) {
  ShellCommand out;
  if (shell && !shell->empty()) {
    out.program = shell->front();
    out.args.assign(shell->begin() + 1, shell->end());
  } else {
    out.program = "/bin/sh";
    out.args.push_back("-c");
  }
  out.args.push_back(script);
  return out;
}

}  // namespace kelvo::pty
