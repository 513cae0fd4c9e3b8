// The supervisor's test seams (its reactor's hooks), for the tests of this
// module and of the terminal socket above it.
#pragma once

#include "core/pty/reactor.h"
#include "core/pty/supervisor.h"

namespace kelvo::pty {

struct SupervisorTestAccess {
  static detail::Reactor::TestHooks& hooks(Supervisor& s) { return s.reactor_->test_hooks; }
};

}  // namespace kelvo::pty
