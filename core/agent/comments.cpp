// Review comments on a session's diff, delivered to its agent as input.
#include "core/agent/agent_control.h"
#include "core/changes/review/review_comments.h"
#include "core/sessions/sessions.h"

namespace kelvo::agent {

awaitable<Result<void>> AgentControl::send_comments(std::string session_id,
                                                std::vector<types::ReviewComment> comments) {
  if (comments.empty()) co_return Error::invalid("no comments to send");
  std::string instruction = changes::review_instruction(comments);
  auto sent = co_await send_input(session_id, std::move(instruction));
  if (!sent) co_return std::move(sent).error();
  core_->record_event(session_id, "review_comments", changes::review_event_payload(comments));
  co_return ok();
}

}  // namespace kelvo::agent
