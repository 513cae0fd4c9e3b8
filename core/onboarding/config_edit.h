// The pieces of an agent-proposed edit of `kelvo.toml`: the file as it is,
// the prompt that asks Claude Code for the whole new file, and what is
// taken out of its reply.
//
// Failures: `read_config` fails with "couldn't read kelvo.toml" over the
// system's reason (Invalid) when the file exists but cannot be read as
// UTF-8 text; the others never fail. `read_config` blocks on the file
// system (run it on the blocking pool); the rest is pure. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/config_diagnostic.h"
#include "base/result.h"
#include "config/load_repo.h"

namespace kelvo::config_edit {

// The request is used up to this many characters.
inline constexpr std::size_t kMaxRequestChars = 2000;

// The text of `kelvo.toml` directly in `root`; "" when there is none.
Result<std::string> read_config(const std::filesystem::path& root);

// The request as it goes into the prompt: trimmed, at most
// `kMaxRequestChars` characters, without control characters other than
// line feed and tab (they could steer a terminal or the agent's reading).
std::string clean_request(std::string_view request);

// The prompt for a new file from the current text, the (clean) request and
// the schema as compact JSON.
std::string ask(std::string_view current, std::string_view request, std::string_view schema);

// The text sent again after a reply without a toml block.
std::string retry_without_block(std::string_view prompt);
// The text sent again after an invalid proposal.
std::string retry_invalid(std::string_view prompt, std::string_view proposed,
                          const std::vector<config::Diagnostic>& diagnostics);

// The proposed file of a reply: the last fenced block tagged toml (any
// case), else the last block; nothing when there is none or it is blank.
std::optional<std::string> extract_toml(std::string_view reply);

// The text after the first "SUMMARY:" line; "" without one.
std::string extract_summary(std::string_view reply);

std::vector<types::ConfigDiagnostic> api_diagnostics(const std::vector<config::Diagnostic>& diagnostics);

}  // namespace kelvo::config_edit
