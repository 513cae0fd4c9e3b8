#include "core/adapters/generic.h"

#include "base/env.h"
#include "core/process/arg_limit.h"
#include "core/pty/command.h"

namespace kelvo::adapters::generic {

namespace {

// The variable a custom agent's command finds its prompt in.
constexpr std::string_view kPromptVariable = "KELVO_PROMPT";

}  // namespace

types::AgentInfo Shell::info() const {
  types::AgentInfo info;
  info.id = id();
  info.name = name();
  info.installed = true;
  return info;
}

Result<LaunchSpec> Shell::launch(const LaunchContext&) const {
  LaunchSpec spec;
  spec.program = env_text("SHELL").value_or("/bin/sh");
  return spec;
}

types::AgentInfo Custom::info() const {
  types::AgentInfo info;
  info.id = key_;
  info.name = key_;
  info.installed = true;  // the command is not looked up
  if (entry_.model) info.models.push_back(*entry_.model);
  info.custom = true;
  return info;
}

Result<LaunchSpec> Custom::launch(const LaunchContext& context) const {
  // Plain text, no quoting: what the user wrote is what the shell reads.
  std::string line = entry_.cmd.value_or("");
  for (const auto& arg : entry_.args) line += " " + arg;
  auto command = pty::shell_command(line, std::nullopt);
  LaunchSpec spec;
  spec.program = std::move(command.program);
  spec.args = std::move(command.args);
  spec.env.assign(entry_.env.begin(), entry_.env.end());
  spec.env.emplace_back(kPromptVariable, context.prompt);
  if (auto model = context.model ? context.model : entry_.model) {
    spec.env.emplace_back("KELVO_MODEL", *model);
  }
  return spec;
}

std::optional<std::size_t> Custom::prompt_limit() const {
  // "NAME=value" is one entry of the environment.
  return process::kMaxArgText - kPromptVariable.size() - 1;
}

Heuristics Custom::heuristics() const {
  return {entry_.prompt_regex, entry_.idle_seconds.value_or(4)};
}

}  // namespace kelvo::adapters::generic
