// Whether Gemini CLI will ask the user to trust the folder it starts in.
//
// Gemini asks once per folder, before it works there, unless a rule of its
// trusted-folders file covers the folder (any level: a folder the user
// declined to trust is not asked about again), its user settings turn the
// check off (`security.folderTrust.enabled` false), or its environment
// trusts the workspace (`GEMINI_CLI_TRUST_WORKSPACE` "true"). Measured
// with 0.56.0 to 0.72.0; a rule covers the folder when the folder is the
// rule's path or lies below it ("TRUST_FOLDER", "DO_NOT_TRUST"), or lies
// at or below the parent of the rule's path ("TRUST_PARENT").
//
// The answer errs towards "asks": a file it cannot read as JSON, or a rule
// it does not know, covers nothing. Where Gemini in fact would not ask,
// the only cost is that the adapter types its prompt instead of passing it
// on the command line.
//
// Pure except `gemini_trust_of`, which reads the files (a few kilobytes,
// blocking); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::adapters::clis {

// What Gemini decides by: the texts of its files (nothing for a file that
// is missing) and its environment's word.
struct GeminiTrust {
  std::optional<std::string> trusted_folders;  // trustedFolders.json
  std::optional<std::string> settings;         // the user's settings.json
  bool workspace_trusted = false;              // GEMINI_CLI_TRUST_WORKSPACE is "true"
};

// Whether Gemini asks to trust `folder` (the absolute folder it runs in,
// links resolved as Gemini sees it) under `trust`.
bool gemini_asks_trust(const std::filesystem::path& folder, const GeminiTrust& trust);

// What Gemini started with `env` (pairs over the core's own environment)
// reads: its files under `GEMINI_CLI_HOME`, else `HOME` (the trusted
// folders at `GEMINI_CLI_TRUSTED_FOLDERS_PATH` when that is set), and the
// variable that trusts the workspace.
GeminiTrust gemini_trust_of(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace kelvo::adapters::clis
