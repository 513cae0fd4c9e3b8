#include "core/runtime/blocking_pool.h"

#include <thread>
#include <vector>

namespace kelvo::runtime {

struct BlockingPool::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;  // alive
  std::size_t idle = 0;     // alive and waiting for a job
  bool stopping = false;
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->options = options;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(job));
    // Idle threads will pick up queued jobs; only grow when every idle
    // thread already has a job waiting for it.
    if (state_->queue.size() > state_->idle && state_->threads < state_->options.max_threads) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread(&BlockingPool::worker, state_).detach();
  } else {
    state_->work_ready.notify_one();
  }
}

namespace {
thread_local bool t_pool_worker = false;
}  // namespace

bool BlockingPool::on_worker() { return t_pool_worker; }

void BlockingPool::worker(std::shared_ptr<State> state) {
  t_pool_worker = true;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured outside the lock
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool woke = state->work_ready.wait_for(lock, state->options.keep_alive, [&] {
      return state->stopping || !state->queue.empty();
    });
    --state->idle;
    if (!woke) break;  // idle for keep_alive: let the thread go
  }
  --state->threads;
  if (state->threads == 0) state->all_exited.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->work_ready.notify_all();
  // Dropped jobs are destroyed before waiting: what they own may be what a
  // running job waits for.
  dropped.clear();
  std::unique_lock lock(state_->mutex);
  state_->all_exited.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace kelvo::runtime
