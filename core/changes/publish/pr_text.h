// The texts of a pull request opened for a session, and the reading of what
// `gh pr create` prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/change_records.h"

namespace kelvo::changes {

// How many changed files the generated body names; the count covers all.
inline constexpr std::size_t kPrBodyFileLimit = 30;

// The generated body: a "## Task" section with the trimmed prompt (only when
// it is not blank), "## Changes" with the number of changed files and the
// first 30 of them as "- `path` (status)", and the agent's name.
std::string generated_pr_body(std::string_view prompt, const std::vector<git::ChangedFile>& files,
                              std::string_view agent);

// The request's title when given and not blank, exactly as sent; else the
// session's title.
std::string pr_title(const std::optional<std::string>& requested, std::string_view session_title);

// The arguments of `gh` that open the pull request: "pr", "create", "--head",
// branch, "--base", base, "--title", title, "--body", body, then "--draft"
// when asked.
std::vector<std::string> gh_pr_create_args(std::string_view branch, std::string_view base,
                                           std::string_view title, std::string_view body, bool draft);

// The first line of `gh pr create`'s output that begins with "http",
// trimmed; lines end at a newline, a carriage return before it is dropped.
std::optional<std::string> pr_url_from_output(std::string_view output);

// The message shown when `gh` is not on the PATH.
std::string gh_not_installed_message();

}  // namespace kelvo::changes
