/*
 * Assembles open teams from three tables and handles renaming, owner lookup and the update event.
 * `team` is the central read: it takes the team row, then the live sessions as members, then the
 * tasks, and `teams`, `rename_team` and `publish_team` all go through it. Row readers turn columns
 * into structs by position, and `member_of` joins a stored label with the role catalogue. The
 * methods share the one database connection behind `core_`, and each block scope gives the lock
 * back before another method that takes it is called.
 */
#include "core/teams/team_service.h"

#include <algorithm>
#include <utility>

#include "api-types/event.h"
#include "base/unicode.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/teams/teams.h"

namespace kelvo::teams {

namespace {

struct TeamRow {
  std::string project_id;
  std::string title;
  std::string goal;
  std::string template_;
  std::int64_t created_at = 0;
};

// Columns are read by index, so the order here must match the SELECT in `team`: project_id is 0
// and created_at is 4. The first column that fails ends the read with its error, and because this
// row is fetched on its own, that error fails the whole team.
Result<TeamRow> read_team_row(const db::Row& r) {
  TeamRow row;
  auto project_id = r.text(0);
  if (!project_id) return std::move(project_id).error();
  auto title = r.text(1);
  if (!title) return std::move(title).error();
  auto goal = r.text(2);
  if (!goal) return std::move(goal).error();
  auto template_id = r.text(3);
  if (!template_id) return std::move(template_id).error();
  auto created_at = r.int64(4);
  if (!created_at) return std::move(created_at).error();
  return TeamRow{std::move(*project_id), std::move(*title), std::move(*goal), std::move(*template_id), *created_at};
}

struct MemberRow {
  std::string session_id;
  std::string label;
};

// A session without a label (NULL `role`) is no member: the row fails and
// is left out.
Result<MemberRow> read_member_row(const db::Row& r) {
  auto id = r.text(0);
  if (!id) return std::move(id).error();
  auto label = r.text(1);
  if (!label) return std::move(label).error();
  return MemberRow{std::move(*id), std::move(*label)};
}

// Indexes 0 to 6 follow the task SELECT in `team`. An error here costs only this task, since that
// query skips rows that fail.
Result<types::TeamTask> read_task_row(const db::Row& r) {
  types::TeamTask task;
  auto seq = r.int64(0);
  if (!seq) return std::move(seq).error();
  auto assignee = r.text(1);
  if (!assignee) return std::move(assignee).error();
  auto assigned_by = r.text(2);
  if (!assigned_by) return std::move(assigned_by).error();
  auto title = r.text(3);
  if (!title) return std::move(title).error();
  auto status = r.text(4);
  if (!status) return std::move(status).error();
  auto created_at = r.int64(5);
  if (!created_at) return std::move(created_at).error();
  auto updated_at = r.int64(6);
  if (!updated_at) return std::move(updated_at).error();
  return types::TeamTask{*seq,          std::move(*assignee), std::move(*assigned_by), std::move(*title),
                         std::move(*status), *created_at,     *updated_at};
}

// The member a label names: its role template's name and colour, numbered
// when the label is; a role without a template keeps its id as the name
// and gets colour 8.
types::TeamMember member_of(MemberRow row, const std::vector<types::RoleTemplate>& roles) {
  Label split = split_label(row.label);
  const auto* found = find_role(roles, split.role);
  // The name and colour are worked out before the return statement, which moves `row.label` and
  // `split.role` away.
  std::string name = member_name(row.label, roles);
  const std::uint8_t color = found ? found->color : 8;
  return types::TeamMember{std::move(row.label), std::move(split.role), std::move(name), std::move(row.session_id),
                           color};
}

}  // namespace

TeamService::TeamService(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<chat::Chat> chat,
                         std::shared_ptr<lifecycle::Creation> creation, std::shared_ptr<lifecycle::Archiver> archiver)
    : core_(std::move(core)), chat_(std::move(chat)), creation_(std::move(creation)), archiver_(std::move(archiver)) {}

Result<types::Team> TeamService::team(std::string_view team_id) {
  // Three separate holds of the lock: a member or task added meanwhile
  // shows when it lands before its section runs.
  types::Team team;
  team.id = std::string(team_id);
  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto row = conn->query_row(
        "SELECT project_id, title, goal, template, created_at FROM team WHERE id = ?1 AND archived_at IS NULL",
        {db::Value(team_id)}, read_team_row);
    // Two different outcomes: an error means the query or the row read failed, while an empty
    // optional means no row matched. An unknown id and an archived team both end in the second, so
    // callers can't tell them apart.
    if (!row) return std::move(row).error();
    if (!*row) return sessions::not_found("team");
    TeamRow& t = **row;
    team.project_id = std::move(t.project_id);
    team.title = std::move(t.title);
    team.goal = std::move(t.goal);
    team.template_ = std::move(t.template_);
    team.created_at = t.created_at;
  }

  // Built once per read and outside the lock, then passed to `member_of` for each member.
  const std::vector<types::RoleTemplate> roles = role_templates();
  std::vector<MemberRow> members;
  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    // Only the first section checks that the team is open. If it is archived after that, this
    // still returns it, with whichever members are live by now.
    auto rows = conn->query_skipping(
        "SELECT id, role FROM session WHERE team_id = ?1 AND archived_at IS NULL ORDER BY created_at, id",
        {db::Value(team_id)}, read_member_row);
    if (!rows) return std::move(rows).error();
    members = std::move(*rows);
  }
  team.members.reserve(members.size());
  for (MemberRow& m : members) team.members.push_back(member_of(std::move(m), roles));

  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    // There is no filter on status, so closed tasks are returned along with active and queued
    // ones.
    auto tasks = conn->query_skipping(
        "SELECT seq, assignee, assigned_by, title, status, created_at, updated_at FROM team_task "
        "WHERE team_id = ?1 ORDER BY seq",
        {db::Value(team_id)}, read_task_row);
    if (!tasks) return std::move(tasks).error();
    team.tasks = std::move(*tasks);
  }
  return team;
}

Result<std::vector<types::Team>> TeamService::teams() {
  std::vector<std::string> ids;
  {
    // Only the ids are collected under this hold. `team` then takes the lock three times per id,
    // so listing two teams means seven short holds and other work can run in between.
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto rows = conn->query("SELECT id FROM team WHERE archived_at IS NULL ORDER BY created_at DESC", {},
                            [](const db::Row& r) { return r.text(0); });
    if (!rows) return std::move(rows).error();
    ids = std::move(*rows);
  }
  std::vector<types::Team> list;
  list.reserve(ids.size());
  for (const std::string& id : ids) {
    auto t = team(id);
    if (!t) return std::move(t).error();
    list.push_back(std::move(*t));
  }
  return list;
}

// Takes no view on whether the team is open, unlike `team`. A failed lock, a failed query and an
// unknown id all give the same empty string, so an empty result doesn't prove that the team is
// absent.
std::string TeamService::team_owner(std::string_view team_id) {
  auto conn = core_->db().lock();
  if (!conn) return {};
  auto owner = conn->query_row("SELECT owner_ref FROM team WHERE id = ?1", {db::Value(team_id)},
                               [](const db::Row& r) { return r.text(0); });
  // The first test catches a failed query, the second a query that found no row; only after both
  // is the double dereference valid.
  if (!owner || !*owner) return {};
  return std::move(**owner);
}

Result<types::Team> TeamService::rename_team(std::string_view team_id, std::string_view title) {
  const std::string_view trimmed = trim_white_space(title);
  // Checked on the trimmed title and before any database work: "  Site  " is stored as "Site",
  // while a title of spaces alone is refused.
  if (trimmed.empty()) return Error::invalid("a team needs a name");
  // The UPDATE below has no condition on `archived_at`, and its row count isn't looked at. This
  // read is what turns an unknown or archived team into `not_found`.
  if (auto before = team(team_id); !before) return std::move(before).error();
  {
    // The block ends the hold before `publish_team`, which takes the lock itself through `team`.
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto updated = conn->execute("UPDATE team SET title = ?1 WHERE id = ?2", {db::Value(trimmed), db::Value(team_id)});
    if (!updated) return std::move(updated).error();
  }
  publish_team(team_id);
  // A second read, separate from the one behind the event, so a change landing between them shows
  // here and not in that event. If this read fails the caller gets an error although the new title
  // is already stored.
  return team(team_id);
}

// A failed read is dropped without a word to the caller, so a change can be stored with no event
// following it. `team` has released the lock by the time it returns, so the event goes out with no
// hold on the database.
void TeamService::publish_team(std::string_view team_id) {
  auto t = team(team_id);
  if (!t) return;
  core_->events().publish(types::TeamUpdatedEvent{std::move(*t)});
}

}  // namespace kelvo::teams
