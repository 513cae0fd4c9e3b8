/*
 * Builds and scans the strings around one `gh pr create` call, without running it. The title and
 * body are chosen first and go into the argument list, and what the command prints is then
 * searched for the new address. The functions share no state.
 */
#include "core/changes/publish/pr_text.h"

#include "base/unicode.h"

namespace kelvo::changes {

std::string generated_pr_body(std::string_view prompt, const std::vector<git::ChangedFile>& files,
                              std::string_view agent) {
  std::string body;
  std::string_view task = trim_white_space(prompt);
  if (!task.empty()) {
    body += "## Task\n\n";
    body += task;
    body += "\n\n";
  }
  body += "## Changes\n\n";
  body += std::to_string(files.size());
  body += " file(s) changed";
  // The count above covers the whole list while this loop stops at the limit: 31 files give "31
  // file(s) changed" and entries for indexes 0 to 29.
  for (std::size_t i = 0; i < files.size() && i < kPrBodyFileLimit; ++i) {
    body += "\n- `";
    body += files[i].path;
    body += "` (";
    body += files[i].status;
    body += ")";
  }
  body += "\n\n_Agent: ";
  body += agent;
  body += "_";
  return body;
}

std::string pr_title(const std::optional<std::string>& requested, std::string_view session_title) {
  // Blankness only decides the choice; a title that is used keeps its outer spaces.
  if (requested && !is_blank(*requested)) return *requested;
  return std::string(session_title);
}

std::vector<std::string> gh_pr_create_args(std::string_view branch, std::string_view base,
                                           std::string_view title, std::string_view body, bool draft) {
  std::vector<std::string> args = {"pr",    "create",           "--head", std::string(branch),
                                   "--base", std::string(base), "--title", std::string(title),
                                   "--body", std::string(body)};
  if (draft) args.emplace_back("--draft");
  return args;
}

std::optional<std::string> pr_url_from_output(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The prefix is tested before trimming, so an indented address does not match. On a line
    // shorter than four characters substr gives what there is, which cannot equal "http".
    if (line.substr(0, 4) == "http") return std::string(trim_white_space(line));
    start = end + 1;
  }
  return std::nullopt;
}

std::string gh_not_installed_message() {
  return "GitHub CLI (`gh`) is not installed. Install it from https://cli.github.com "
         "and run `gh auth login`.";
}

}  // namespace kelvo::changes
