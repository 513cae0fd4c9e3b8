// The asynchronous runtime of the process: one io_context run by a small
// pool of threads (one per processor core, at most four, by default), for a
// server a set of single-thread io_contexts for connections, plus a pool of
// threads for blocking work and one thread for work that keeps a processor
// busy for milliseconds (rendering terminal screens).
//
// Connections run on the single-thread contexts (`connection_executor`): a
// request's read, handler and answer then stay on one thread. On the shared
// io_context every completion is handed to whichever thread is idle, and on
// loopback those wake-ups cost more than the request itself.
//
// main creates one `Runtime` and blocks on its top task (`block_on`, in
// core/runtime/task.h); everything else runs as tasks on it. Tests create
// their own, several at a time. There is no process-wide runtime: whoever
// starts a task names the runtime, and a task finds the runtime it runs on
// through its own executor (`Runtime::of`), as `spawn_blocking` does.
#pragma once

#include <memory>

#include "core/runtime/asio_fwd.h"
#include "core/runtime/blocking_pool.h"

namespace kelvo::runtime {

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 0;  // 0: one per processor core, at most four
    // One single-thread context per io thread for connections; only a
    // server wants them (a command that forwards one message does not).
    bool connection_contexts = false;
    BlockingPool::Options blocking;
    // One thread: however much such work comes (every streaming agent
    // terminal's screen), it takes at most one processor from the io
    // threads, and jobs run in order of arrival.
    BlockingPool::Options compute{.max_threads = 1};
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the io_context (pending tasks are dropped, not awaited) and joins
  // every thread.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  BlockingPool& blocking();
  // Where work that would hold an io thread for milliseconds of computing
  // runs instead (`spawn_compute`, in core/runtime/task.h).
  BlockingPool& compute();
  unsigned io_threads() const;

  // An executor of one of the single-thread connection contexts, each in
  // turn. Work on it never changes thread; it belongs to this runtime as
  // `io()` does (`of` finds it). Without connection contexts, a new strand
  // of `io()`. Any thread.
  boost::asio::any_io_executor connection_executor();

  // Stops the io threads, the connection threads and the two pools;
  // idempotent. Tasks not
  // finished are dropped.
  void shutdown();

  // The runtime whose io_context runs `ex` (an executor of `io()` or of a
  // connection context, or a strand on one). Throws std::logic_error "this executor belongs to no
  // runtime" for any other executor. Any thread.
  static Runtime& of(const boost::asio::any_io_executor& ex);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
