/*
 * Lists, takes and restores a session's checkpoints through the `checkpoints` service. All inputs
 * come from the path and no body is read. Listing is a plain call, while taking and restoring are
 * awaited.
 */
#include "core/api/checkpoints/handlers.h"

#include <optional>
#include <string>

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/api/reply.h"
#include "core/checkpoints/checkpoints.h"
#include "core/server/extract.h"

namespace kelvo::api::checkpoints {

awaitable<Response> checkpoints(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto list = state.services->checkpoints->checkpoints(*id);
  if (!list) co_return err(std::move(list).error());
  co_return json_ok(*list);
}

awaitable<Response> create_checkpoint(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // The fixed text is passed along with the id, so a checkpoint asked for here is labelled as a
  // manual one.
  auto taken = co_await state.services->checkpoints->checkpoint(std::move(*id), "Manual checkpoint");
  if (!taken) co_return err(std::move(taken).error());
  // Nothing changed since the latest checkpoint: 200 with `null`.
  co_return json_ok(*taken);
}

awaitable<Response> restore_checkpoint(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  // Parsed as a 64-bit integer before the restore starts, so a `seq` that is not a number is
  // rejected with the files untouched.
  auto seq = server::path_param_i64(req, "seq");
  if (!seq) co_return std::move(seq).rejection();
  auto restored = co_await state.services->checkpoints->restore_checkpoint(std::move(*id), *seq);
  if (!restored) co_return err(std::move(restored).error());
  co_return no_body(204);
}

}  // namespace kelvo::api::checkpoints
