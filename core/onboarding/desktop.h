// The Linux desktop as the core reaches it: the folder chooser, the editors
// a worktree opens in, and the file manager.
//
// - Folder chooser: `zenity --file-selection --directory --title "Choose a
//   project folder"`, else `kdialog --getexistingdirectory`, whichever is
//   found first on the PATH.
// - Editors: the table below; the user's editor setting first, then table
//   order; the first command-line program on the PATH is started with the
//   folder as its one argument.
// - Folder: `xdg-open` with the folder.
//
// Looking programs up reads the PATH and the file system; nothing is kept.
// Any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/process.h"

namespace kelvo::desktop {

struct Editor {
  std::string_view id;       // what the user's editor setting names
  std::string_view program;  // its command-line program
  std::string_view name;     // what the user is told was opened
};

inline constexpr std::array<Editor, 5> kEditors = {{
    {"cursor", "cursor", "Cursor"},
    {"code", "code", "Visual Studio Code"},
    {"zed", "zed", "Zed"},
    {"windsurf", "windsurf", "Windsurf"},
    {"idea", "idea", "IntelliJ IDEA"},
}};

inline constexpr std::string_view kNoEditor = "no supported editor found (Cursor, VS Code, Zed or Windsurf)";
inline constexpr std::string_view kNoChooser = "no folder chooser is available (install zenity or kdialog)";
inline constexpr std::string_view kNoOpener = "no file manager opener is available (install xdg-utils)";

// The editors in the order they are tried: the one `preferred` names first
// ("auto" or an unknown id: table order).
std::vector<Editor> editor_order(std::string_view preferred);

// The chooser's command line; nothing when neither program is on the PATH.
std::optional<process::Command> chooser_command();

// The chosen folder in a chooser's output: trimmed, trailing "/" removed;
// nothing when that leaves nothing.
std::optional<std::string> chosen_folder(std::string_view output);

// A program started for the user and left to run, also once the core ends:
// no input, its output and errors to the null device (the core's own
// streams carry its start-up line and log).
process::Command detached_command(const std::filesystem::path& program, const std::filesystem::path& folder);

}  // namespace kelvo::desktop
