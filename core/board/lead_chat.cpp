// The owner's lasting chat with the project's lead teammate: one chat
// session per project, remembered in kv "lead_chat:{project id}", started
// by the first message and reused while it lives. The session is bound to
// the lead teammate (no card), which is what makes the chat context show
// it the lead's place on the board.
#include <utility>

#include <boost/json/value.hpp>

#include "api-types/session.h"
#include "base/unicode.h"
#include "core/board/board.h"
#include "core/chat/chat.h"
#include "core/db/db.h"
#include "core/lifecycle/creation.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/usage/usage.h"

namespace kelvo::board {

namespace {

std::string lead_chat_key(std::string_view project_id) { return "lead_chat:" + std::string(project_id); }

// The agents a lead chat can run; any other choice of the teammate's falls
// back to Claude Code.
std::string lead_agent(const std::optional<std::string>& agent) {
  if (agent && (*agent == "codex" || *agent == "claude-code")) return *agent;
  return "claude-code";
}

}  // namespace

Result<std::optional<std::string>> BoardService::lead_chat(std::string_view project_id) {
  auto stored = core_->db().kv_get(lead_chat_key(project_id));
  if (!stored) return std::move(stored).error();
  if (!*stored || !(*stored)->is_string()) return std::optional<std::string>();
  std::string id((*stored)->as_string());
  // A session gone, unreadable or archived leaves no lead chat; the entry
  // stays until the next one replaces it.
  auto session = core_->get(id);
  if (!session || session->status == types::SessionStatus::archived) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

awaitable<Result<std::string>> BoardService::start_lead_chat(std::string project_id, std::string text) {
  auto existing = lead_chat(project_id);
  if (!existing) co_return std::move(existing).error();
  if (*existing) {
    if (!is_blank(text)) {
      auto sent = co_await chat_->chat_send(**existing, text);
      if (!sent) co_return std::move(sent).error();
      usage::bump(core_->db(), "team_chat");
    }
    co_return std::move(**existing);
  }

  auto mates = co_await synced_teammates(project_id);
  if (!mates) co_return std::move(mates).error();
  const types::Teammate* lead = nullptr;
  for (const auto& m : *mates) {
    if (m.role == "lead") {
      lead = &m;
      break;
    }
  }
  if (!lead) co_return Error::invalid("set up the team first; it needs a lead");
  auto owner = project_owner(project_id);
  if (!owner) co_return std::move(owner).error();

  types::CreateSession request;
  request.project_id = project_id;
  request.prompt = std::move(text);
  request.title = lead->name;
  request.agent = lead_agent(lead->agent);
  request.model = lead->model;
  request.mode = "chat";
  request.permission_mode = "default";
  const std::string lead_id = lead->id;
  // No team: the lead's board and roster reach the agent through the chat
  // context, which finds them by the teammate binding below.
  auto created = co_await creation_->create(std::move(request), std::move(*owner), std::nullopt);
  if (!created) co_return std::move(created).error();
  const std::string session_id = created->id;

  // A failure from here on keeps the new session (its setup is under way);
  // the next message then starts another.
  auto bound = core_->store().set_teammate(session_id, lead_id);
  if (!bound) co_return std::move(bound).error();
  auto remembered = core_->db().kv_set(lead_chat_key(project_id), boost::json::value(session_id));
  if (!remembered) co_return std::move(remembered).error();
  usage::bump(core_->db(), "session_lead");
  co_return session_id;
}

}  // namespace kelvo::board
