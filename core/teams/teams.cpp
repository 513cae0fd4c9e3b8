#include "core/teams/teams.h"

#include <algorithm>
#include <charconv>

#include "core/adapters/claude.h"
#include "core/adapters/which.h"

namespace kelvo::teams {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::string pick_agent(const types::RoleTemplate& role, const std::vector<std::string>& installed,
                       const std::vector<std::string>& used) {
  if (role.id == "reviewer" || role.id == "security") {
    for (const std::string& id : role.prefer) {
      if (contains(installed, id) && !contains(used, id)) return id;
    }
  }
  for (const std::string& id : role.prefer) {
    if (contains(installed, id)) return id;
  }
  return installed.front();
}

Label split_label(std::string_view label) {
  const std::size_t hyphen = label.rfind('-');
  if (hyphen == std::string_view::npos) return {std::string(label), std::nullopt};
  const std::string_view digits = label.substr(hyphen + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {std::string(label), std::nullopt};
  }
  Label result{std::string(label.substr(0, hyphen)), std::nullopt};
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec == std::errc() && end == digits.data() + digits.size()) result.number = number;
  return result;
}

std::vector<std::string> team_agents(const adapters::Registry& adapters) {
  std::vector<std::string> ids;
  for (const auto& adapter : adapters) {
    const std::string id = adapter->id();
    bool found = false;
    if (id == "claude-code") {
      found = adapters::claude::claude_program().has_value();
    } else if (id == "codex") {
      found = adapters::which("codex").has_value();
    }
    if (found) ids.push_back(id);
  }
  return ids;
}

}  // namespace kelvo::teams
