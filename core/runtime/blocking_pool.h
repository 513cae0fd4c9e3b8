// A pool of threads for work that blocks: file copies, directory scans, runs
// of git and other programs that the caller waits for.
//
// The pool grows a thread whenever a job arrives and every thread is busy (up
// to `max_threads`), and a thread that has been idle for `keep_alive` ends, so
// a burst of slow jobs never queues behind one another while an idle core
// holds no threads. Jobs beyond `max_threads` wait in order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvo::runtime {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  // Drops jobs not started yet and waits for the running ones to finish.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Whether the calling thread is a worker of some pool: it ends once idle
  // for `keep_alive`, and with it whatever the system ties to the thread
  // that made it (a child's death signal, see core/process/spawn.h).
  static bool on_worker();

  // Queues `job`. A job must not throw; an escaping exception ends the
  // process, as it would on any other thread. Jobs submitted after
  // `shutdown` are dropped.
  void submit(std::function<void()> job);

  // Drops queued jobs, then waits for running ones. Idempotent.
  void shutdown();

  // Threads alive right now (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace kelvo::runtime
