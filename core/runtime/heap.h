// The heap's settings for the core: a long-running process with a few dozen
// threads, whose memory should follow what it holds rather than how many
// threads have allocated.
//
// Left to itself, glibc gives threads that allocate at once arenas of their
// own, up to eight per processor core. In the core a session's small
// allocations are made on whichever of a dozen-odd threads runs the step
// (connection, io, blocking pool, terminal reactor), so its memory, and the
// free space each arena keeps, is spread over as many arenas. `tune_heap`
// allows two. Small blocks (see below) still come from each thread's own
// cache first, so the arenas' locks are rarely taken. (One arena for all
// costs event fan-out a sixth of its rate.)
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
// Each thread also keeps up to seven freed blocks of each size up to 1 KiB
// for its own next allocation. After a burst of session starts, every
// thread's cache is full of blocks of a few hundred bytes (records, texts,
// frames) that no other thread can reuse: a tenth of the memory a new
// session costs. `tune_heap` lets threads keep blocks of up to 256 bytes
// only, by far the most frequent; larger ones go back to the arena at once.
// glibc takes that setting only from GLIBC_TUNABLES, read as the process
// starts: so `tune_heap` executes the program again, same process, arguments
// and descriptors, with the setting added to the variable, and the new run
// puts the variable back as it was found before anything else happens.
// Agents, shells and git never see it. A GLIBC_TUNABLES that already sets a
// cache limit is the user's choice and is left alone.
//
// Call once, early in `main`, before any thread starts or file opens, with
// main's `argv`; it changes the whole process. A failure is ignored (exec
// too: the run goes on with glibc's caches): the defaults still work.
#pragma once

namespace kelvo::runtime {

void tune_heap(char** argv);

}  // namespace kelvo::runtime
