/*
 * Chooses agent programs for team members, makes and reads their labels, gives the names to show
 * and writes the lead's opening prompt. Labels tie the functions together: creation_labels and
 * addition_label build them as a role or a role with a number, split_label takes them apart, and
 * member_name joins that split with find_role. team_agents supplies the list that pick_agent takes
 * as `installed`. Lookups by id run on the vector the caller passes in, while role_template builds
 * a fresh one for itself.
 */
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
    // A first pass over the preferences that skips agents in `used`. When it finds none, the loop
    // below runs without that test, so with both agents used a security member that prefers
    // claude-code still gets claude-code.
    for (const std::string& id : role.prefer) {
      if (contains(installed, id) && !contains(used, id)) return id;
    }
  }
  for (const std::string& id : role.prefer) {
    if (contains(installed, id)) return id;
  }
  // Reached when no preferred agent is installed; front() needs the list to be non-empty.
  return installed.front();
}

Label split_label(std::string_view label) {
  const std::size_t hyphen = label.rfind('-');
  if (hyphen == std::string_view::npos) return {std::string(label), std::nullopt};
  const std::string_view digits = label.substr(hyphen + 1);
  // all_of is true for an empty range, so without the empty check `developer-` would lose its
  // hyphen and become the role `developer`.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {std::string(label), std::nullopt};
  }
  Label result{std::string(label.substr(0, hyphen)), std::nullopt};
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // On overflow from_chars reports an error and the number stays unset, though the role is already
  // cut: `developer-4294967296` gives `developer` alone.
  if (ec == std::errc() && end == digits.data() + digits.size()) result.number = number;
  return result;
}

// The pointer leads into `roles`, so it holds as long as that vector lives unchanged.
const types::RoleTemplate* find_role(const std::vector<types::RoleTemplate>& roles, std::string_view id) {
  auto it = std::find_if(roles.begin(), roles.end(), [&](const types::RoleTemplate& t) { return t.id == id; });
  return it == roles.end() ? nullptr : &*it;
}

std::optional<types::RoleTemplate> role_template(std::string_view id) {
  // Kept in a local so that the pointer from find_role stays valid until the template is copied
  // out.
  const auto roles = role_templates();
  if (const auto* found = find_role(roles, id)) return *found;
  return std::nullopt;
}

bool is_engineering_role(std::string_view role) {
  static constexpr std::string_view kEngineering[] = {"developer", "backend",  "frontend",     "tester",
                                                      "reviewer",  "security", "investigator", "upgrader"};
  return std::find(std::begin(kEngineering), std::end(kEngineering), role) != std::end(kEngineering);
}

bool has_engineers(const std::vector<std::string>& roles) {
  return std::any_of(roles.begin(), roles.end(), [](const std::string& r) { return is_engineering_role(r); });
}

std::string role_title(std::string_view role, const std::vector<types::RoleTemplate>& roles, bool engineering) {
  // Tested before the lookup, since the catalogue's own lead template would otherwise answer with
  // its name.
  if (role == "lead" && engineering) return "CTO";
  if (const auto* found = find_role(roles, role)) return found->name;
  return std::string(role);
}

std::string member_name(std::string_view label, const std::vector<types::RoleTemplate>& roles) {
  Label split = split_label(label);
  const auto* found = find_role(roles, split.role);
  std::string name = found ? found->name : split.role;
  if (split.number) name += " " + std::to_string(*split.number);
  return name;
}

std::vector<std::string> creation_labels(const std::vector<std::string>& roles) {
  std::vector<std::string> labels;
  labels.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const auto total = std::count(roles.begin(), roles.end(), roles[i]);
    if (total == 1) {
      labels.push_back(roles[i]);
      continue;
    }
    // Counts up to and including entry i, hence the + 1: for lead, developer, developer the last
    // entry counts 2 and becomes `developer-2`.
    const auto upto = std::count(roles.begin(), roles.begin() + static_cast<std::ptrdiff_t>(i) + 1, roles[i]);
    labels.push_back(roles[i] + "-" + std::to_string(upto));
  }
  return labels;
}

std::string addition_label(std::string_view role, const std::vector<std::string>& labels) {
  const std::string bare(role);
  if (!contains(labels, bare) && !contains(labels, bare + "-1")) return bare;
  // Fills the first gap: with `developer`, `developer-2` and `developer-4` taken it stops at 3. It
  // ends because `labels` is finite.
  for (std::size_t n = 2;; ++n) {
    std::string label = bare + "-" + std::to_string(n);
    if (!contains(labels, label)) return label;
  }
}

std::string lead_prompt(std::string_view goal, std::string_view roster) {
  std::string prompt;
  if (!goal.empty()) {
    prompt += "Team goal: ";
    prompt += goal;
    prompt += "\n\nYou lead this team:\n";
    prompt += roster;
    prompt +=
        "\nLook at the relevant parts of the project, then split the goal into tasks and hand them out with "
        "`team_assign` (in parallel where you can). If the goal is clear and small, delegate right away and tell me "
        "the plan in a few lines. Only stop to ask me first when there's a real choice to make (scope, approach, "
        "trade-offs). Don't do the members' work yourself; review what they report and bring it together.";
  } else {
    prompt += "You lead this team for the project in this workspace:\n";
    prompt += roster;
    prompt +=
        "\nGet to know the project (README, layout, recent history) without changing anything. Then introduce "
        "yourself to me in two or three sentences: what the project is, what you noticed, and what this team could "
        "take on first. Ask me what to work on. Don't delegate until I give you a goal.";
  }
  return prompt;
}

std::vector<std::string> team_agents(const adapters::Registry& adapters) {
  std::vector<std::string> ids;
  for (const auto& adapter : adapters) {
    const std::string id = adapter->id();
    bool found = false;
    if (id == "claude-code") {
      // Has its own lookup because KELVO_CLAUDE_BIN can name the program even when the PATH has
      // none.
      found = adapters::claude::claude_program().has_value();
    } else if (id == "codex") {
      found = adapters::which("codex").has_value();
    }
    if (found) ids.push_back(id);
  }
  return ids;
}

}  // namespace kelvo::teams
