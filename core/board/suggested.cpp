// The roster a board offers a project that has no team yet, from the first
// source that yields someone: the teammate rows, the user's own subagent
// files in `.claude/agents`, the folder's team suggestion. Nothing is
// written and nothing cached; the files are read again on every call.
//
// The subagent files are anyone's who can write to the repository, so they
// are read only as small regular UTF-8 files (a FIFO, a device or a huge
// file is skipped, never waited on), and only inside the repository: a
// linked folder or entry that leads out of it is skipped, so a board never
// shows text from elsewhere on the machine.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/path_within.h"
#include "base/unicode.h"
#include "config/read_text_file.h"
#include "core/board/agent_files.h"
#include "core/board/board.h"
#include "core/configs/project_configs.h"
#include "core/runtime/task.h"
#include "core/sessions/sessions.h"
#include "core/teams/suggest.h"
#include "core/teams/teams.h"

namespace kelvo::board {

namespace {

namespace fs = std::filesystem;

// The files Kelvo writes for a saved team are not the user's subagents.
using agent_files::kManagedMarker;
constexpr std::string_view kFence = "---";
constexpr std::size_t kMaxSubagentMembers = 11;
constexpr std::string_view kSubagentAgent = "claude-code";

struct Subagent {
  std::string name;
  std::string description;
};

// What the files say: the subagents when any file gave one, else the
// folder's suggested team.
struct FolderReading {
  std::vector<Subagent> subagents;
  types::SuggestedTeam suggested;
};

// The subagent a file's text defines; nothing for a managed file, a text
// without front matter or front matter without a name.
std::optional<Subagent> parse_subagent(std::string_view text) {
  if (text.find(kManagedMarker) != std::string_view::npos) return std::nullopt;
  if (!text.starts_with(kFence)) return std::nullopt;
  auto front = text.substr(kFence.size());
  if (auto end = front.find(kFence); end != std::string_view::npos) front = front.substr(0, end);
  auto name = front_matter_value(front, "name");
  if (!name) return std::nullopt;
  return Subagent{.name = std::move(*name), .description = front_matter_value(front, "description").value_or("")};
}

// The subagents of `.claude/agents` under `root`, in listing order; empty
// when the folder cannot be listed or leads out of the repository.
std::vector<Subagent> read_subagents(const fs::path& root) {
  std::vector<Subagent> out;
  std::error_code ec;
  const auto real_root = fs::canonical(root, ec);
  if (ec) return out;
  const auto folder = root / ".claude" / "agents";
  const auto real_folder = fs::canonical(folder, ec);
  if (ec || !path_within(real_folder, real_root)) return out;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto real_entry = fs::canonical(it->path(), entry_ec);
    if (entry_ec || !path_within(real_entry, real_root)) continue;
    auto text = config::read_text_file(it->path());
    if (!text) continue;
    if (auto subagent = parse_subagent(*text)) out.push_back(std::move(*subagent));
  }
  return out;
}

std::string spaced(std::string name) {
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<types::TeamMemberSpec> from_teammates(std::vector<types::Teammate> mates) {
  std::vector<types::TeamMemberSpec> out;
  out.reserve(mates.size());
  for (auto& t : mates)
    out.push_back(types::TeamMemberSpec{.id = "",
                                        .name = std::move(t.name),
                                        .role = std::move(t.role),
                                        .strengths = unless_empty(std::move(t.strengths)),
                                        .agent = std::move(t.agent),
                                        .model = std::move(t.model),
                                        .photo = std::move(t.avatar),
                                        .teammate_id = std::move(t.id)});
  return out;
}

std::vector<types::TeamMemberSpec> from_subagents(std::vector<Subagent> subagents) {
  std::stable_sort(subagents.begin(), subagents.end(), [](const Subagent& a, const Subagent& b) {
    return std::tie(a.name, a.description) < std::tie(b.name, b.description);
  });
  if (subagents.size() > kMaxSubagentMembers) subagents.resize(kMaxSubagentMembers);
  std::vector<types::TeamMemberSpec> out;
  bool has_lead = false;
  for (auto& s : subagents) {
    std::string role(subagent_role(s.name, s.description));
    has_lead = has_lead || role == "lead";
    out.push_back(types::TeamMemberSpec{.id = "",
                                        .name = spaced(std::move(s.name)),
                                        .role = std::move(role),
                                        .strengths = unless_empty(std::move(s.description)),
                                        .agent = std::string(kSubagentAgent)});
  }
  if (!has_lead)
    out.insert(out.begin(), types::TeamMemberSpec{.id = "",
                                                  .name = std::string(default_name(0)),
                                                  .role = "lead",
                                                  .agent = std::string(kSubagentAgent)});
  return out;
}

std::vector<types::TeamMemberSpec> from_suggestion(const types::SuggestedTeam& team) {
  const auto templates = teams::role_templates();
  std::vector<types::TeamMemberSpec> out;
  out.reserve(team.roles.size());
  for (std::size_t i = 0; i < team.roles.size(); ++i) {
    const auto& role = team.roles[i];
    const auto* tpl = teams::find_role(templates, role);
    out.push_back(types::TeamMemberSpec{.id = "",
                                        .name = std::string(default_name(i)),
                                        .role = role,
                                        .strengths = tpl ? std::optional<std::string>(tpl->summary) : std::nullopt});
  }
  return out;
}

}  // namespace

std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  while (true) {
    const auto feed = text.find('\n');
    auto line = text.substr(0, feed);
    if (line.ends_with('\r') && feed != std::string_view::npos) line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      auto value = trim_white_space(line.substr(key.size() + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return std::string(value);
    }
    if (feed == std::string_view::npos) return std::nullopt;
    text.remove_prefix(feed + 1);
  }
}

awaitable<Result<std::vector<types::TeamMemberSpec>>> BoardService::suggested_roster(std::string project_id) {
  auto mates = teammates(project_id);
  if (!mates) co_return std::move(mates).error();
  if (!mates->empty()) co_return from_teammates(std::move(*mates));
  auto project = core_->configs().project_row(project_id);
  if (!project) co_return std::move(project).error();
  auto read = [root = fs::path(project->root_path), detect = detect_stacks_] {
    FolderReading out;
    out.subagents = read_subagents(root);
    if (out.subagents.empty()) out.suggested = teams::suggest_team_for_project(root, detect);
    return out;
  };
  auto reading = co_await runtime::spawn_blocking(read);
  if (!reading.subagents.empty()) co_return from_subagents(std::move(reading.subagents));
  co_return from_suggestion(reading.suggested);
}

}  // namespace kelvo::board
