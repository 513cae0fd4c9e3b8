/*
 * Judges a model name first by checks common to all agents, then by the built-in adapter's own
 * rule, if there is one.
 */
#include "core/chat/valid_model.h"

#include "base/unicode.h"
#include "core/adapters/registry.h"

namespace kelvo::chat {

bool valid_model(std::string_view agent, std::string_view model) {
  std::string_view name = trim_white_space(model);
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_white_space(next_char(name, pos))) return false;
  }
  // Done after the empty check, so the adapter may be handed an empty name.
  if (name.size() >= 4 && name.ends_with("[1m]")) name.remove_suffix(4);

  const adapters::AgentAdapter* adapter = adapters::built_in(agent);
  return adapter == nullptr || adapter->accepts_model(name);
}

}  // namespace kelvo::chat
