/*
 * Builds the ordered list of adapters from a project's agent table and finds one in it by id. The
 * list owns its adapters, so a pointer from a lookup is good only while the list is held. Callers
 * without entries share one static list.
 */
#include "core/adapters/registry.h"

#include <array>

#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/generic.h"

namespace kelvo::adapters {

Registry registry(const std::map<std::string, config::AgentConfig>& agents) {
  // These keys must match the adapters pushed below: a key left out here whose entry has a cmd
  // would get a Custom adapter beside the built-in one.
  static constexpr std::array<std::string_view, 6> kBuiltIn = {
      "claude-code", "codex", "gemini", "opencode", "aider", "shell"};
  Registry out;
  std::optional<config::AgentConfig> claude_entry;
  if (auto it = agents.find("claude-code"); it != agents.end()) claude_entry = it->second;
  out.push_back(std::make_unique<claude::ClaudeCode>(std::move(claude_entry)));
  out.push_back(std::make_unique<clis::Codex>());
  out.push_back(std::make_unique<clis::Gemini>());
  out.push_back(std::make_unique<clis::OpenCode>());
  out.push_back(std::make_unique<clis::Aider>());
  out.push_back(std::make_unique<generic::Shell>());
  for (const auto& [key, entry] : agents) {
    if (!entry.cmd) continue;
    bool built_in = false;
    for (auto b : kBuiltIn) built_in = built_in || key == b;
    if (!built_in) out.push_back(std::make_unique<generic::Custom>(key, entry));
  }
  return out;
}

const AgentAdapter* find_adapter(const Registry& adapters, std::string_view id) {
  for (const auto& a : adapters) {
    if (a->id() == id) return a.get();
  }
  return nullptr;
}

std::shared_ptr<const Registry> held_registry(const std::map<std::string, config::AgentConfig>& agents) {
  static const auto plain = std::make_shared<const Registry>(registry({}));
  if (agents.empty()) return plain;
  return std::make_shared<const Registry>(registry(agents));
}

// The temporary shared_ptr dies at the end of this statement, but the static one in held_registry
// keeps the list, so the returned pointer stays valid.
const AgentAdapter* built_in(std::string_view id) { return find_adapter(*held_registry({}), id); }

}  // namespace kelvo::adapters
