/*
 * Builds the start-up text for bash and zsh and writes it below a session's state folder. Bash
 * gets a single file, while each zsh file hands over to the user's file of the same name. The zsh
 * text reads KELVO_USER_ZDOTDIR, so the shell has to be started with that variable as well as
 * ZDOTDIR.
 */
#include "core/services/terminal/shell_startup.h"

#include <cstdlib>

#include "core/paths/private_dir.h"
#include "core/paths/whole_file.h"

namespace kelvo::services {
namespace fs = std::filesystem;

namespace {

}  // namespace

std::string bash_startup_text() {
  // The shell is started with `--rcfile` and not as a login shell, so the login files are sourced
  // by hand; the loop stops at the first one found, as bash does.
  return "[ -f /etc/profile ] && . /etc/profile\n"
         "for f in ~/.bash_profile ~/.bash_login ~/.profile; do [ -f \"$f\" ] && { . \"$f\"; break; }; done\n"
         "[ -f ~/.bashrc ] && . ~/.bashrc\n"
         "PS1='\\[\\e[90m\\]\\W\\[\\e[0m\\] \\[\\e[35m\\]\xe2\x9d\xaf\\[\\e[0m\\] '\n";
}

std::string zsh_startup_line(std::string_view file_name, std::string_view zsh_dir) {
  // zsh finds its next start-up file through ZDOTDIR, so the variable holds the user's folder only
  // while their file runs.
  std::string line = "ZDOTDIR=\"$KELVO_USER_ZDOTDIR\"; [ -f \"$ZDOTDIR/";
  line += file_name;
  line += "\" ] && . \"$ZDOTDIR/";
  line += file_name;
  line += "\"; ZDOTDIR=\"";
  line += zsh_dir;
  line += "\"\n";
  return line;
}

Result<fs::path> write_bash_startup(const fs::path& state_dir) {
  fs::path file = state_dir / "bashrc";
  if (auto r = paths::write_whole(file, bash_startup_text()); !r) return std::move(r).error();
  return file;
}

Result<fs::path> write_zsh_startup(const fs::path& state_dir) {
  fs::path dir = state_dir / "zsh";
  if (auto made = paths::create_private_dirs(dir); !made) return std::move(made).error();
  const std::string zsh_dir = dir.string();
  for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
    std::string text = zsh_startup_line(name, zsh_dir);
    // The prompt is set after the user's `.zshrc` has run, so that it replaces theirs.
    if (std::string_view(name) == ".zshrc") {
      text +=
          "ZDOTDIR=\"$KELVO_USER_ZDOTDIR\"\n"
          "PROMPT='%F{8}%1~%f %(?.%F{5}.%F{1})\xe2\x9d\xaf%f '\n"
          "RPROMPT=''\n";
    }
    if (auto r = paths::write_whole(dir / name, text); !r) return std::move(r).error();
  }
  return dir;
}

std::string user_zdotdir() {
  // A ZDOTDIR that is set but empty is returned as it is, without falling back to HOME.
  if (const char* z = std::getenv("ZDOTDIR")) return z;
  if (const char* h = std::getenv("HOME")) return h;
  return {};
}

}  // namespace kelvo::services
