// The asynchronous runtime of the process: one io_context run by a small
// pool of threads (one per processor core by default), plus a pool of
// threads for blocking work.
//
// main creates one `Runtime` and blocks on its top task (`block_on`, in
// core/runtime/task.h); everything else runs as tasks on it. Tests create
// their own. The most recently created runtime that is still alive is
// `Runtime::current()`, which free helpers such as `spawn_blocking` use.
#pragma once

#include <memory>

#include "core/runtime/asio_fwd.h"
#include "core/runtime/blocking_pool.h"

namespace kelvo::runtime {

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 0;  // 0: one per processor core
    BlockingPool::Options blocking;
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
  unsigned io_threads() const;

  // Stops the io threads and the blocking pool; idempotent. Tasks not
  // finished are dropped.
  void shutdown();

  // The runtime created last and still alive; null when there is none.
  static Runtime* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::runtime
