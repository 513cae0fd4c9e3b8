// What became of a coroutine task a test started: whether it resumed past
// the wait under test, or ended (its frame destroyed) without resuming.
#pragma once

namespace kelvo::testing {

struct Fate {
  bool resumed = false;
  bool ended = false;
};

// Put first in the task's body: sets `ended` when the task's frame goes,
// however it goes.
struct EndMark {
  Fate* fate;
  ~EndMark() { fate->ended = true; }
};

}  // namespace kelvo::testing
