// Start-up files that give a session's shell terminal a short prompt while
// still loading the user's own bash or zsh start-up files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::services {

// The content of `bashrc`: the login files bash would read, the user's
// `.bashrc`, then the short prompt.
std::string bash_startup_text();

// The one line each zsh start-up file starts with: source the user's file of
// the same name with the user's ZDOTDIR, then point ZDOTDIR back at
// `zsh_dir`.
std::string zsh_startup_line(std::string_view file_name, std::string_view zsh_dir);

// Writes `bashrc` into the state folder (created or truncated); gives its
// path.
Result<std::filesystem::path> write_bash_startup(const std::filesystem::path& state_dir);

// Creates the folder `zsh` in the state folder and writes `.zshenv`,
// `.zprofile`, `.zshrc` and `.zlogin` into it, in this order; gives the
// folder. `.zshrc` leaves ZDOTDIR at the user's value and sets the prompt.
Result<std::filesystem::path> write_zsh_startup(const std::filesystem::path& state_dir);

// The user's own zsh folder: $ZDOTDIR when set, else $HOME, else empty.
std::string user_zdotdir();

}  // namespace kelvo::services
