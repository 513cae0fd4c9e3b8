// The heap's settings for the core: a long-running process with a few dozen
// threads, whose memory should follow what it holds rather than how many
// threads have allocated.
//
// Left to itself, glibc gives threads that allocate at once arenas of their
// own, up to eight per processor core. In the core a session's small
// allocations are made on whichever of a dozen-odd threads runs the step
// (connection, io, blocking pool, terminal reactor), so its memory, and the
// free space each arena keeps, is spread over as many arenas. `tune_heap`
// allows two. Small blocks still come from each thread's own cache first,
// so the arenas' locks are rarely taken. (One arena for all costs event
// fan-out a sixth of its rate.)
//
// With two, a large group of small blocks made again and again by whichever
// thread is at hand moves between the arenas, and the pages it leaves stay
// resident. The session list's rows, read anew after each write, are read
// into the strings of the reading before rather than made again; whoever
// drops such a group after all hands free pages back with `malloc_trim`,
// as the server does after a large request body.
//
// The threshold above which blocks are mapped on their own is left to
// glibc: fixing it low (so that large blocks are handed back whole) makes
// every streaming buffer a fresh mapping, and costs terminal output more
// than half its speed.
//
// Call once, at the start of `main`, before any thread starts; it changes
// the whole process. A failure is ignored: the defaults still work.
#pragma once

namespace kelvo::runtime {

void tune_heap();

}  // namespace kelvo::runtime
