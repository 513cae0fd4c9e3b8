// Checkpoints of a session's worktree.
#include "core/sessions/sessions.h"

namespace kelvo::sessions {

void Sessions::checkpoint_later(std::string session_id, std::string label) {
  (void)session_id;
  (void)label;
}

}  // namespace kelvo::sessions
