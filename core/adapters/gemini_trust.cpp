/*
 * Works in two stages: gemini_trust_of gathers the environment flag and the raw file texts into a
 * GeminiTrust, and gemini_asks_trust judges a folder from that value alone. The cheap ways out
 * come first, the flag and then the settings, before the rules are parsed. Each rule is reduced to
 * one folder, and the first that contains the folder in question settles the answer.
 */
#include "core/adapters/gemini_trust.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "base/env.h"
#include "base/path_within.h"
#include "core/adapters/common.h"
#include "core/paths/whole_file.h"

namespace kelvo::adapters::clis {

namespace fs = std::filesystem;

namespace {

// Its files may hold comments and trailing commas, as it reads them.
std::optional<boost::json::value> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  boost::system::error_code ec;
  // With an error code passed in, malformed text ends as nullopt below instead of an exception.
  boost::json::value value = boost::json::parse(*text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

// The folder a rule of the trusted-folders file speaks for: its path, or
// that path's parent for "TRUST_PARENT"; nothing for a rule it does not
// know or a path that is not absolute.
std::optional<fs::path> ruled_folder(std::string_view path, const boost::json::value& level) {
  const auto* text = level.if_string();
  if (text == nullptr) return std::nullopt;
  fs::path folder = fs::path(path).lexically_normal();
  if (!folder.is_absolute()) return std::nullopt;
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();  // "/a/" is "/a"
  // The trailing slash must be gone by now: "/a/b/" has become "/a/b", whose parent is "/a", while
  // the parent of "/a/b/" would be "/a/b" itself.
  if (*text == "TRUST_PARENT") return folder.parent_path();
  if (*text == "TRUST_FOLDER" || *text == "DO_NOT_TRUST") return folder;
  return std::nullopt;
}

bool check_turned_off(const std::optional<std::string>& settings) {
  const auto value = parse(settings);
  if (!value || !value->is_object()) return false;
  const auto* security = value->as_object().if_contains("security");
  if (security == nullptr || !security->is_object()) return false;
  const auto* check = security->as_object().if_contains("folderTrust");
  if (check == nullptr || !check->is_object()) return false;
  const auto* enabled = check->as_object().if_contains("enabled");
  // Only a JSON false counts; a missing member or the string "false" leaves the check on.
  return enabled != nullptr && enabled->is_bool() && !enabled->as_bool();
}

}  // namespace

bool gemini_asks_trust(const fs::path& folder, const GeminiTrust& trust) {
  if (trust.workspace_trusted || check_turned_off(trust.settings)) return false;
  const auto rules = parse(trust.trusted_folders);
  if (!rules || !rules->is_object()) return true;
  for (const auto& rule : rules->as_object()) {
    const auto ruled = ruled_folder(rule.key(), rule.value());
    if (ruled && path_within(folder, *ruled)) return false;
  }
  return true;
}

GeminiTrust gemini_trust_of(const std::vector<std::pair<std::string, std::string>>& env) {
  GeminiTrust trust;
  trust.workspace_trusted = seen_env(env, "GEMINI_CLI_TRUST_WORKSPACE") == "true";
  auto home = seen_env(env, "GEMINI_CLI_HOME");
  if (!home || home->empty()) home = seen_env(env, "HOME");
  // Without a home this stays empty, so settings go unread, though an explicit trusted-folders
  // path still works.
  const fs::path config = home && !home->empty() ? fs::path(*home) / ".gemini" : fs::path();
  const auto folders = seen_env(env, "GEMINI_CLI_TRUSTED_FOLDERS_PATH");
  if (folders && !folders->empty()) {
    // A path set here replaces the default file entirely; if it yields no text,
    // trustedFolders.json is not tried.
    trust.trusted_folders = paths::read_whole(*folders);
  } else if (!config.empty()) {
    trust.trusted_folders = paths::read_whole(config / "trustedFolders.json");
  }
  if (!config.empty()) trust.settings = paths::read_whole(config / "settings.json");
  return trust;
}

}  // namespace kelvo::adapters::clis
