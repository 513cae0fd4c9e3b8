// Review comments on a session's diff, delivered to its agent as input.
#include "core/sessions/review/review_comments.h"
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

awaitable<Result<void>> Sessions::send_comments(std::string session_id,
                                                std::vector<types::ReviewComment> comments) {
  if (comments.empty()) co_return Error::invalid("no comments to send");
  std::string instruction = review_instruction(comments);
  auto sent = co_await send_input(session_id, std::move(instruction));
  if (!sent) co_return std::move(sent).error();
  event(session_id, "review_comments", review_event_payload(comments));
  co_return ok();
}

}  // namespace kelvo::sessions
