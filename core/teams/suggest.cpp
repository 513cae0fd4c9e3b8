#include "core/teams/suggest.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/path_within.h"
#include "base/unicode.h"
#include "config/load_repo.h"
#include "core/teams/suggest_rules.h"
#include "core/teams/teams.h"

namespace kelvo::teams {
namespace {

namespace fs = std::filesystem;
using rules::FileClass;

// `reason` with each "{}" replaced by the next of `args`.
std::string fill(std::string_view reason, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < reason.size();) {
    const std::size_t hole = reason.find("{}", pos);
    if (hole == std::string_view::npos || next == args.size()) {
      out += reason.substr(pos);
      break;
    }
    out += reason.substr(pos, hole - pos);
    out += args[next++];
    pos = hole + 2;
  }
  return out;
}

// The one way every answer is built: the template's roles (none for an id
// no template has), the filled-in reason and the key `prefix` + `name`.
types::SuggestedTeam build(std::string_view template_id, std::string_view prefix, std::string_view name,
                           std::string_view reason, std::vector<std::string> args) {
  types::SuggestedTeam out;
  out.template_ = std::string(template_id);
  for (auto& t : team_templates()) {
    if (t.id == template_id) {
      out.roles = std::move(t.roles);
      break;
    }
  }
  out.reason = fill(reason, args);
  out.reason_key = std::string(prefix) + std::string(name);
  out.reason_args = std::move(args);
  return out;
}

types::SuggestedTeam project_answer(std::string_view kind, std::vector<std::string> args = {}) {
  const rules::ProjectKind& k = rules::project_kind(kind);
  return build(k.template_id, "project.", k.kind, k.reason, std::move(args));
}

bool is_template(std::string_view id) {
  const auto all = team_templates();
  return std::any_of(all.begin(), all.end(), [&](const types::TeamTemplate& t) { return t.id == id; });
}

// What the scan counted.
struct Tally {
  std::size_t files = 0;
  std::size_t code = 0;
  std::size_t documents = 0;
  std::size_t data = 0;
  // Every name read, lower-cased, each followed by a space.
  std::string names;
};

// The type of what the link at `link` leads to, when it stays inside
// `root` (canonical; empty when the folder itself could not be resolved);
// `none` when it leads out, nowhere, or cannot be read.
fs::file_type link_target_type(const fs::path& link, const fs::path& root) {
  if (root.empty()) return fs::file_type::none;
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec || !path_within(target, root)) return fs::file_type::none;
  const fs::file_status status = fs::status(target, ec);
  return ec ? fs::file_type::none : status.type();
}

// True when the entry is a folder: its type comes from the listing where
// the file system gives it, else from the metadata; a link counts by its
// target, and only while that stays inside `root`.
bool is_folder(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return link_target_type(entry.path(), root) == fs::file_type::directory;
  const bool folder = entry.is_directory(ec);
  return !ec && folder;
}

void count_file(Tally& tally, std::string_view name) {
  ++tally.files;
  switch (rules::file_class(name)) {
    case FileClass::Code: ++tally.code; break;
    case FileClass::Document: ++tally.documents; break;
    case FileClass::Data: ++tally.data; break;
    case FileClass::None: break;
  }
}

// Depth first over the folder and two levels below it; see the header.
Tally scan(const fs::path& folder) {
  Tally tally;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) root.clear();
  std::vector<std::pair<fs::path, int>> pending{{folder, 0}};
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) continue;  // a folder that cannot be listed is passed over
    std::size_t read = 0;
    // A listing error ends the iterator, and with it this folder.
    for (; it != fs::directory_iterator() && read < rules::kMaxEntriesPerFolder; it.increment(ec)) {
      ++read;
      const fs::directory_entry& entry = *it;
      const std::string name = lower_case(lossy_utf8(entry.path().filename().native()));
      if (rules::skipped_name(name)) continue;
      tally.names += name;
      tally.names += ' ';
      if (is_folder(entry, root)) {
        if (depth < rules::kMaxScanDepth) pending.emplace_back(entry.path(), depth + 1);
        continue;
      }
      count_file(tally, name);
    }
  }
  return tally;
}

types::SuggestedTeam decide(const Tally& t) {
  if (t.code > 0 && 2 * t.code >= t.documents + t.data) return project_answer(rules::kCode);
  for (const rules::NameRule& rule : rules::name_rules()) {
    bool hit = rules::contains_any(t.names, rule.any);
    if (rule.kind == rules::kResearch) hit = hit || (t.data > 0 && t.data >= t.documents);
    if (hit) return project_answer(rule.kind);
  }
  return project_answer(t.files > 0 ? rules::kDocs : rules::kEmpty);
}

}  // namespace

std::vector<std::string> no_stacks(const fs::path&) { return {}; }

types::SuggestedTeam suggest_team(std::string_view goal) {
  const std::string text = lower_case(goal);
  std::string_view id = rules::kGoalFallback;
  for (const rules::GoalRule& rule : rules::goal_rules()) {
    if (rules::contains_any(text, rule.any) && (rule.also.empty() || rules::contains_any(text, rule.also)) &&
        !rules::contains_any(text, rule.unless)) {
      id = rule.template_id;
      break;
    }
  }
  return build(id, "goal.", id, rules::goal_reason(id), {});
}

types::SuggestedTeam suggest_team_for_project(const fs::path& folder, const StackDetector& detect) {
  // Diagnostics are of no use here: a file that cannot be used reads as the
  // default configuration, which sets no team.
  const config::LoadedRepo loaded = config::load_repo(folder);
  if (const auto& team = loaded.config.project.team; team && is_template(*team)) {
    const rules::ProjectKind& k = rules::project_kind(rules::kConfig);
    return build(*team, "project.", k.kind, k.reason, {});
  }

  std::vector<std::string> labels;
  if (detect) labels = detect(folder);
  std::erase_if(labels, [](const std::string& l) { return rules::is_container_label(l); });
  if (!labels.empty()) {
    const auto front = std::find_if(labels.begin(), labels.end(), [](const std::string& l) {
      return rules::is_frontend_label(l);
    });
    const auto back = std::find_if(labels.begin(), labels.end(), [](const std::string& l) {
      return !rules::is_frontend_label(l);
    });
    if (front != labels.end() && back != labels.end()) return project_answer(rules::kFullStack, {*back, *front});
    return project_answer(rules::kStack, {labels.front()});
  }

  return decide(scan(folder));
}

}  // namespace kelvo::teams
