/*
 * Describes the checkpoint operations for the API document, with path parameters as their only
 * inputs.
 */
#include "core/api/checkpoints/docs.h"

#include "api-types/git.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::checkpoints::docs {

using openapi::Security;

void checkpoints(openapi::Operation& o) {
  o.summary("Automatic checkpoints (one per agent turn that changed files), newest first.")
      .path("id")
      .returns_list<types::Checkpoint>()
      .refuses({404, 500});
}

void create_checkpoint(openapi::Operation& o) {
  // `returns_optional` because a 200 may carry `null`, when there was nothing new to record.
  o.summary("Take a checkpoint now.")
      .path("id")
      .returns_optional<types::Checkpoint>()
      .refuses({404, 409, 500});
}

void restore_checkpoint(openapi::Operation& o) {
  // `seq` needs its own schema, matching the handler's 64-bit parse; `id` is given without one.
  o.summary("Restore the worktree's files to a checkpoint (the current state is checkpointed first).")
      .path("id")
      .path("seq", {{"type", "integer"}, {"format", "int64"}})
      .empty(204)
      .refuses({404, 409, 500});
}

}  // namespace kelvo::api::checkpoints::docs
