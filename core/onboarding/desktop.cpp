/*
 * Prepares the steps of picking a project folder and opening it: the order of editors, the dialog
 * command, the reading of its output and the command that opens the folder. Commands are only
 * built and returned here, not started.
 */
#include "core/onboarding/desktop.h"

#include "base/unicode.h"
#include "core/adapters/which.h"

namespace kelvo::desktop {

std::vector<Editor> editor_order(std::string_view preferred) {
  std::vector<Editor> out;
  // Two passes keep the order of kEditors within each group; a preferred id that matches nothing
  // leaves that order unchanged.
  for (const Editor& e : kEditors)
    if (e.id == preferred) out.push_back(e);
  for (const Editor& e : kEditors)
    if (e.id != preferred) out.push_back(e);
  return out;
}

std::optional<process::Command> chooser_command() {
  process::Command cmd;
  if (auto zenity = adapters::which("zenity")) {
    cmd.program = zenity->string();
    cmd.args = {"--file-selection", "--directory", "--title", "Choose a project folder"};
    return cmd;
  }
  if (auto kdialog = adapters::which("kdialog")) {
    cmd.program = kdialog->string();
    cmd.args = {"--getexistingdirectory"};
    return cmd;
  }
  return std::nullopt;
}

std::optional<std::string> chosen_folder(std::string_view output) {
  // White space goes first, since a line feed after the path would hide its trailing slash:
  // "/home/a/\n" becomes "/home/a".
  std::string_view text = trim_white_space(output);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

process::Command detached_command(const std::filesystem::path& program, const std::filesystem::path& folder) {
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {folder.string()};
  cmd.stdout_file = "/dev/null";
  cmd.stderr_file = "/dev/null";
  // The user's now: it stays when the core ends, as an editor they opened
  // themselves would.
  cmd.outlives_core = true;
  return cmd;
}

}  // namespace kelvo::desktop
