// The team tools: how the agents of one team's sessions see each other,
// hand out tasks, report back and grow the team.
//
// Every call first resolves the caller's team (a session outside a team is
// refused whatever the rest of the name says), then selects the tool. A
// message to another member is delivered into that member's chat first and
// recorded in the feed and the task list only once it arrived, so a failed
// delivery leaves nothing behind and the agent may simply try again.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "api-types/session.h"
#include "api-types/team.h"
#include "core/chat/chat.h"
#include "core/sessions/sessions.h"
#include "core/settings/settings_service.h"
#include "core/teams/team_service.h"
#include "core/tools/args.h"
#include "core/tools/tools.h"

namespace kelvo::tools {

namespace {

// The status as the roster shows it to agents: the variant's name, not the
// API's snake_case text.
std::string_view status_name(types::SessionStatus status) {
  switch (status) {
    case types::SessionStatus::setting_up: return "SettingUp";
    case types::SessionStatus::running: return "Running";
    case types::SessionStatus::waiting_for_input: return "WaitingForInput";
    case types::SessionStatus::idle: return "Idle";
    case types::SessionStatus::error: return "Error";
    case types::SessionStatus::reviewing: return "Reviewing";
    case types::SessionStatus::merged: return "Merged";
    case types::SessionStatus::archived: return "Archived";
  }
  return "Idle";
}

// A delivery that did not arrive is the agent's to retry, never a 404 of
// the tool call: the member's own lookup failure is only its reason.
Error member_busy_error(std::string_view name, const Error& delivery) {
  return Error::unavailable(std::string(name) + " is busy or unavailable: " + delivery.message());
}
Error member_unreachable_error(std::string_view name, const Error& delivery) {
  return Error::unavailable("couldn't reach " + std::string(name) + ": " + delivery.message());
}

// The caller's place in its team.
struct TeamContext {
  std::string team_id;
  std::string my_label;
  std::string my_name;  // the member's name, else the label itself
  std::string my_branch;
  types::Team team;

  const types::TeamMember* member(std::string_view label) const {
    for (const auto& m : team.members)
      if (m.label == label) return &m;
    return nullptr;
  }
};

Result<TeamContext> team_context(const Tools::Deps& d, const std::string& session_id) {
  auto row = d.core->load(session_id);
  if (!row) return std::move(row).error();
  const auto& s = row->session;
  if (!s.team_id || !s.role) return Error::invalid("this session is not part of a team");
  auto team = d.teams->team(*s.team_id);
  if (!team) return std::move(team).error();
  TeamContext ctx{*s.team_id, *s.role, *s.role, s.branch, std::move(*team)};
  if (const auto* me = ctx.member(ctx.my_label)) ctx.my_name = me->name;
  return ctx;
}

Result<std::string> team_roster(const Tools::Deps& d, const TeamContext& ctx) {
  std::string out;
  for (const auto& m : ctx.team.members) {
    auto session = d.core->get(m.session_id);
    if (!session) return std::move(session).error();
    out += "- `" + m.label + "` " + m.name + " \u2014 " + std::string(status_name(session->status)) +
           ", branch `" + session->branch + "`" + (m.label == ctx.my_label ? " (you)" : "") + "\n";
  }
  return out;
}

awaitable<Result<std::string>> team_assign(const Tools::Deps& d, const TeamContext& ctx,
                                           const boost::json::value& args) {
  const std::string target = first_text(args, {"to", "member", "assignee"});
  const std::string task = trimmed(first_text(args, {"task", "message", "text", "description"}));
  if (task.empty()) co_return Error::invalid("the task is empty");
  const types::TeamMember* to = ctx.member(target);
  if (!to) {
    std::string labels;
    for (const auto& m : ctx.team.members) labels += (labels.empty() ? "" : ", ") + m.label;
    co_return Error::invalid("no member `" + target + "`; members: " + labels);
  }
  if (to->label == ctx.my_label) co_return Error::invalid("you can't assign a task to yourself");

  std::string session = to->session_id;
  std::string text = "Task from " + ctx.my_name + " (`" + ctx.my_label + "`):\n\n" + task;
  auto sent = co_await d.chat->chat_send(std::move(session), std::move(text));
  if (!sent) co_return member_busy_error(to->name, sent.error());

  d.teams->add_task(ctx.team_id, to->label, ctx.my_label, task);
  d.teams->post_team_message(ctx.team_id, ctx.my_label, std::string_view(to->label), task, "task");
  d.teams->publish_team(ctx.team_id);
  co_return "Sent to " + to->name + ". They'll report back with team_report.";
}

awaitable<Result<std::string>> team_report(const Tools::Deps& d, const TeamContext& ctx,
                                           const boost::json::value& args) {
  const std::string report = trimmed(first_text(args, {"summary", "report", "message", "text"}));
  if (report.empty()) co_return Error::invalid("the report is empty");
  // A `to` that names nobody falls back to the lead rather than failing:
  // the report must reach someone.
  const types::TeamMember* to = has_text(args, "to") ? ctx.member(text_arg(args, "to")) : nullptr;
  if (!to) {
    if (ctx.team.members.empty()) co_return Error::not_found("team lead");
    to = &ctx.team.members.front();
  }
  if (to->label == ctx.my_label) {
    d.teams->post_team_message(ctx.team_id, ctx.my_label, std::nullopt, report, "note");
    co_return std::string("Posted to the team feed.");
  }

  std::string session = to->session_id;
  std::string text =
      "Report from " + ctx.my_name + " (`" + ctx.my_label + "`, branch `" + ctx.my_branch + "`):\n\n" + report;
  auto sent = co_await d.chat->chat_send(std::move(session), std::move(text));
  if (!sent) co_return member_unreachable_error(to->name, sent.error());

  d.teams->complete_task(ctx.team_id, ctx.my_label);
  d.teams->post_team_message(ctx.team_id, ctx.my_label, std::string_view(to->label), report, "report");
  d.teams->publish_team(ctx.team_id);
  co_return "Reported to " + to->name + ".";
}

awaitable<Result<std::string>> team_add(const Tools::Deps& d, const TeamContext& ctx,
                                        const boost::json::value& args) {
  if (ctx.team.members.empty() || ctx.team.members.front().label != ctx.my_label)
    co_return Error::invalid("only the lead can add members");
  if (!d.settings->settings().team_auto_extend)
    co_return Error::invalid(
        "the user turned off automatic team changes; ask them to add the member from the team page");
  std::string team_id = ctx.team_id;
  std::string role = first_text(args, {"role", "member", "type"});
  std::string by = ctx.my_label;
  std::optional<std::string> reason;
  if (has_text(args, "reason")) reason = text_arg(args, "reason");
  auto added = co_await d.teams->add_member(std::move(team_id), std::move(role), std::move(by), std::move(reason));
  if (!added) co_return std::move(added).error();
  co_return "Added " + added->name + " as `" + added->label +
      "`. They're idle until you give them a task with team_assign.";
}

}  // namespace

awaitable<Result<std::string>> Tools::team_tool(const std::string& session_id, const std::string& name,
                                                const boost::json::value& args) {
  auto ctx = team_context(d_, session_id);
  if (!ctx) co_return std::move(ctx).error();
  if (name == "team_roster") co_return team_roster(d_, *ctx);
  if (name == "team_assign") co_return co_await team_assign(d_, *ctx, args);
  if (name == "team_report") co_return co_await team_report(d_, *ctx, args);
  if (name == "team_add") co_return co_await team_add(d_, *ctx, args);
  co_return Error::invalid("unknown tool " + name);
}

}  // namespace kelvo::tools
