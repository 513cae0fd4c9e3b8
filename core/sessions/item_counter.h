// The item counter of a chat session: the number the next chat item of the
// session takes.
//
// One per session while the core runs, set once from the highest stored
// number plus one and then shared by every chat process of the session, so
// that two processes (one ending, the next starting) never hand out the same
// number. Taking a number is one atomic increment; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvo::sessions {

using ItemCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

}  // namespace kelvo::sessions
