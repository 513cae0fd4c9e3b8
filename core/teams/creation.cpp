// Team creation and member addition.
#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/ids/ids.h"
#include "core/lifecycle/creation.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/title.h"
#include "core/teams/team_service.h"
#include "core/teams/teams.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::teams {

namespace {

// Builds a team as one database row plus one chat session per member, and adds single members to a
// team that already exists. Both paths resolve roles, narrow the project's agents to the usable
// ones, and choose an agent while looking at those already taken, before the session creation
// service makes the session with its team id and label. Creation stores the team row first, then
// the members, then posts the goal to the lead. Addition holds a per-team lock from its first read
// to its last, because its checks and label rest on the member list it read. Both finish by
// publishing the team and reading it back.
constexpr std::size_t kMaxMembers = 8;

// The agents a team on `project` may use: the installed Claude Code and
// Codex among the adapters its trusted configuration offers.
awaitable<std::vector<std::string>> agents_for(sessions::Sessions& core, const configs::ProjectRow& project) {
  const config::RepoConfig trusted = co_await core.configs().load_trusted(project.id, project.root_path);
  co_return team_agents(adapters::registry(trusted.agents));
}

Error no_team_agents() { return Error::invalid("Teams need Claude Code or Codex installed."); }

// Reviewers and security reviewers are steered away from the agents the
// others use, so their own agents never count as used.
bool reviews(std::string_view role) { return role == "reviewer" || role == "security"; }

// Only the permission mode comes from the role; fields not set here keep the defaults of
// CreateSession. The caller passes the team id and label to the creation service separately, since
// the request does not carry them.
types::CreateSession member_session(const std::string& project_id, std::string prompt, std::string title,
                                    std::string agent, const types::RoleTemplate& role) {
  types::CreateSession request;
  request.project_id = project_id;
  request.prompt = std::move(prompt);
  request.title = std::move(title);
  request.agent = std::move(agent);
  request.mode = "chat";
  request.permission_mode = role.permission_mode;
  return request;
}

}  // namespace

// Checks the request, inserts the team row, creates the members in list order and returns the team
// as read back from the database. A blank goal is accepted: it changes the title and leaves the
// feed without a goal message.
awaitable<Result<types::Team>> TeamService::create_team(types::CreateTeam request, std::string owner) {
  // Every check comes before anything is stored, in this order, so a
  // request with several faults always reports the same one.
  const std::string goal(trim_white_space(request.goal));
  const std::vector<types::TeamTemplate> templates = team_templates();
  auto tmpl = std::find_if(templates.begin(), templates.end(),
                           [&](const types::TeamTemplate& t) { return t.id == request.template_; });
  if (tmpl == templates.end()) co_return Error::invalid("unknown team template " + request.template_);
  const std::vector<std::string> role_ids = request.roles ? *request.roles : tmpl->roles;
  // A role list given in the request replaces the template's even when it is empty, so an empty
  // list is refused here rather than falling back. The later uses of labels.front() and the lead
  // at index 0 depend on this check.
  if (role_ids.empty() || role_ids.size() > kMaxMembers) co_return Error::invalid("a team has 1 to 8 members");
  const std::vector<types::RoleTemplate> roles = role_templates();
  std::vector<types::RoleTemplate> member_roles;
  member_roles.reserve(role_ids.size());
  for (const std::string& id : role_ids) {
    const auto* found = find_role(roles, id);
    if (!found) co_return Error::invalid("unknown role " + id);
    // Roles are copied in request order, so member_roles[i] belongs to role_ids[i]; a role named
    // twice gives two entries.
    member_roles.push_back(*found);
  }
  auto project_found = core_->configs().project_row(request.project_id);
  if (!project_found) co_return std::move(project_found).error();
  const configs::ProjectRow project = std::move(*project_found);
  const std::vector<std::string> agents = co_await agents_for(*core_, project);
  if (agents.empty()) co_return no_team_agents();

  const std::string team_id = new_id();
  // A blank goal in a project named Shop gives the title "Shop team"; otherwise the title is drawn
  // from the goal. Member session titles end with it.
  const std::string title = goal.empty() ? project.name + " team" : sessions::title_from_prompt(goal);
  {
    // The inner scope gives the connection back before the co_await calls that create the members.
    // The row goes in first because each member session is created with this team id.
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto inserted = conn->execute(
        "INSERT INTO team(id, owner_ref, project_id, title, goal, template, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {db::Value(team_id), db::Value(owner), db::Value(project.id), db::Value(title), db::Value(goal),
         db::Value(tmpl->id), db::Value(now_ms())});
    if (!inserted) co_return std::move(inserted).error();
  }

  // Labels, names and member_roles are read by the same index below, so there must be one label
  // per role, in role order.
  const std::vector<std::string> labels = creation_labels(role_ids);
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const std::string& label : labels) names.push_back(member_name(label, roles));
  std::string roster;
  // Starts at 1 because the roster goes into the lead's own prompt and lists only the others. A
  // team of one has an empty roster.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    roster += "- `" + labels[i] + "`: " + names[i] + " — " + member_roles[i].summary + "\n";
  }

  // One member at a time, the lead first: creation times then follow the
  // list, and the team view lists members in that order.
  std::vector<std::string> used;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string agent = pick_agent(member_roles[i], agents, used);
    // The agent is noted before it is moved into the request below. With a developer first and a
    // reviewer second, the reviewer's pick sees the developer's agent in the list, while a third
    // member's pick sees no trace of the reviewer's.
    if (!reviews(member_roles[i].id) && std::find(used.begin(), used.end(), agent) == used.end()) {
      used.push_back(agent);
    }
    // Only the lead starts with a prompt; the other members are created with an empty one.
    std::string prompt = i == 0 ? lead_prompt(goal, roster) : std::string();
    auto created = co_await creation_->create(
        member_session(project.id, std::move(prompt), names[i] + " · " + title, std::move(agent), member_roles[i]),
        owner, std::pair{team_id, labels[i]});
    if (!created) co_return std::move(created).error();
  }

  // Posted once all members exist, addressed to the lead's label.
  if (!goal.empty()) post_team_message(team_id, "you", labels.front(), goal, "goal");
  usage::bump(core_->db(), "team_created");
  publish_team(team_id);
  co_return team(team_id);
}

// Adds one member for the given role, announces it in the feed with the optional reason, and
// returns that member from a fresh read of the team.
awaitable<Result<types::TeamMember>> TeamService::add_member(std::string team_id, std::string role, std::string by,
                                                             std::optional<std::string> reason) {
  // The size check and the label come from a read made before the new
  // session exists; one addition per team at a time keeps both true.
  auto lock = member_locks_.of(team_id);
  auto guard = co_await lock->lock();

  auto current = team(team_id);
  if (!current) co_return std::move(current).error();
  // With seven members the addition passes and makes the eighth; with eight it is refused.
  if (current->members.size() >= kMaxMembers) {
    co_return Error::invalid("a team has at most " + std::to_string(kMaxMembers) + " members");
  }
  const std::vector<types::RoleTemplate> roles = role_templates();
  const auto* found_role = find_role(roles, role);
  if (!found_role) co_return Error::invalid("unknown role " + role);
  const types::RoleTemplate& role_template = *found_role;
  auto project_found = core_->configs().project_row(current->project_id);
  if (!project_found) co_return std::move(project_found).error();
  const configs::ProjectRow project = std::move(*project_found);
  const std::vector<std::string> agents = co_await agents_for(*core_, project);
  if (agents.empty()) co_return no_team_agents();

  std::vector<std::string> used;
  std::vector<std::string> labels;
  for (const types::TeamMember& m : current->members) {
    labels.push_back(m.label);
    // The label is collected before this skip, so the labels of reviewers still count when the new
    // one is chosen, though their agents do not. A member whose session cannot be loaded likewise
    // gives its label but no agent.
    if (reviews(m.role)) continue;
    if (auto row = core_->load(m.session_id)) used.push_back(row->session.agent);
  }
  const std::string label = addition_label(role, labels);
  const std::string name = member_name(label, roles);
  std::string agent = pick_agent(role_template, agents, used);
  // The session belongs to the team's owner, whoever asked for the addition; the asker appears
  // only as the sender of the feed message.
  auto created = co_await creation_->create(
      member_session(project.id, std::string(), name + " · " + current->title, std::move(agent), role_template),
      team_owner(team_id), std::pair{team_id, label});
  if (!created) co_return std::move(created).error();

  // A reason of white space alone counts as none, so the message ends in "to the team." without a
  // dangling colon.
  const std::string_view why = reason ? trim_white_space(*reason) : std::string_view{};
  const std::string join =
      why.empty() ? "Added " + name + " to the team." : "Added " + name + " to the team: " + std::string(why);
  post_team_message(team_id, by, label, join, "join");
  publish_team(team_id);

  auto after = team(team_id);
  if (!after) co_return std::move(after).error();
  // Matched by label, the one identifier known here, since the result of the session creation is
  // used only for its error.
  for (types::TeamMember& m : after->members) {
    if (m.label == label) co_return std::move(m);
  }
  co_return Error::invalid("the new member is missing");
}

}  // namespace kelvo::teams
