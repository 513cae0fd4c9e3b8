// The heap's settings for the core: a long-running process with a few dozen
// threads, whose memory should follow what it holds rather than how busy
// it has been.
//
// Left to itself, glibc gives threads that allocate at once arenas of their
// own (up to eight per processor core), and raises its threshold for mapping
// a block on its own after each large block is freed, so that later large
// blocks come from the arenas too. In the core that means a session's small
// allocations spread over twenty threads' arenas, and every rebuilt session
// list (hundreds of KB) leaves a hole of its size in whichever arena built
// it: resident memory grows with activity. `tune_heap` allows two arenas
// and fixes the threshold at 128 KiB, so large blocks are mapped and handed
// back whole when freed. Small blocks still come from each thread's own
// cache first.
//
// Call once, at the start of `main`, before any thread starts; it changes
// the whole process. Failures are ignored: the defaults still work.
#pragma once

namespace kelvo::runtime {

void tune_heap();

}  // namespace kelvo::runtime
