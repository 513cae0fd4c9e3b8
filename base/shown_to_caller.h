// Turning a failure that was the core's by default into one the caller is
// shown.
//
// An error is `Internal` until its maker says the caller caused it
// (base/error.h). Some makers cannot know: starting a program fails the
// same way for the core's own helper and for the user's git or shell in a
// worktree the user removed. The caller that knows it ran the user's own
// tools or folders marks the failure here, so that the HTTP layer answers
// 400 with its message instead of 500 with none.
//
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <utility>

#include "base/error.h"

namespace kelvo {

// `error` marked Invalid when it was Internal, its chain and fault kept.
// Every other kind is kept, and so is a failure of the core's own storage
// (an error with a fault: a full disk, a locked database), which stays the
// core's and is answered with its own status.
inline Error shown_to_caller(Error error) {
  if (!error.is_internal() || error.fault() != Fault::none) return error;
  const auto& chain = error.chain();
  Error shown = Error::invalid(chain.front());
  for (std::size_t i = 1; i < chain.size(); ++i) shown.context(chain[i]);
  return shown;
}

}  // namespace kelvo
