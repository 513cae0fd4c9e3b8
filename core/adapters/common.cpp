/*
 * Turns an agent's config, program path and prompt into launch arguments and a description of the
 * agent. The functions keep no state between calls beyond one compiled pattern, so no order of
 * calls is needed. Starting the agent is left to the caller.
 */
#include "core/adapters/common.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/process/arg_limit.h"

namespace kelvo::adapters {

LaunchParts launch_parts(const std::optional<std::string>& model,
                         const std::optional<config::AgentConfig>& config) {
  LaunchParts parts;
  if (config) {
    parts.args = config->args;
    parts.env.assign(config->env.begin(), config->env.end());
  }
  // Only presence is tested, so a given model wins over the config's even when its text is empty.
  parts.model = model ? model : config ? config->model : std::nullopt;
  return parts;
}

types::AgentInfo cli_info(std::string id, std::string name,
                          const std::optional<std::filesystem::path>& program,
                          std::vector<std::string> models, bool exact_status,
                          VersionReading reading) {
  types::AgentInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.installed = program.has_value();
  if (program) {
    // A program found without version output still counts as installed.
    if (auto out = version_output(*program)) info.version = reading(*out);
  }
  info.models = std::move(models);
  info.exact_status = exact_status;
  info.custom = false;
  return info;
}

Error not_installed(std::string_view name, std::string_view program) {
  return Error::invalid(std::string(name) + " (`" + std::string(program) +
                        "`) is not installed or not on PATH");
}

bool prompt_present(std::string_view prompt) { return !is_blank(prompt); }

void give_prompt(LaunchSpec& spec, std::vector<std::string> args, const std::string& prompt) {
  // One oversized argument holds back all of them: with a flag and a 200 KiB prompt, the flag is
  // dropped too and only the prompt is typed. An empty list counts as fitting.
  if (std::all_of(args.begin(), args.end(), [](const std::string& arg) { return process::fits_in_argument(arg); })) {
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  } else {
    spec.prompt_to_type = prompt;
  }
}

bool plain_model_id(std::string_view name) {
  // An empty name passes, having no character to fail.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool plain_conversation_id(std::string_view id) {
  // The first character cannot be '-', which keeps "-x" from reading as an option; the length is 1
  // to 128.
  static const RE2 pattern("[A-Za-z0-9][A-Za-z0-9_-]{0,127}");
  return RE2::FullMatch(id, pattern);
}

std::optional<std::string> seen_env(const EnvPairs& agent_env, const char* name) {
  if (auto value = env_value(agent_env, name)) return value;
  return env_text(name);
}

// Replaced bytes are lost, so the text may no longer name the same file.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace kelvo::adapters
