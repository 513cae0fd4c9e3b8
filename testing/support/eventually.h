// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>

namespace kelvo::testing {

// Polls `done` until it holds; false when `guard` passed first. The guard
// only keeps a broken program from hanging the suite: it is never the
// subject of a test.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds guard = std::chrono::seconds(60));

}  // namespace kelvo::testing
