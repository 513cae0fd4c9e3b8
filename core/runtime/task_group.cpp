#include "core/runtime/task_group.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/log/log.h"
#include "core/runtime/operators.h"
#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

namespace asio = boost::asio;
using namespace operators;

struct TaskGroup::State {
  explicit State(Runtime& rt) : io(rt.io()) {}

  asio::io_context& io;

  // Waiters for the group to become idle; its mutex guards `running`,
  // `closed` and `idle_cv`'s waits.
  std::shared_ptr<detail::WaitList> idle = detail::WaitList::create();
  std::condition_variable idle_cv;  // the plain threads' side of `idle`
  std::size_t running = 0;          // guarded by idle->mutex
  bool closed = false;              // guarded by idle->mutex

  // Each task's watch for cancellation waits here. `cancel_all` advances
  // the generation: a task is cancelled once it differs from the one it
  // started in.
  std::shared_ptr<detail::WaitList> stop = detail::WaitList::create();
  std::uint64_t generation = 0;  // guarded by stop->mutex

  std::uint64_t current_generation() {
    std::lock_guard lock(stop->mutex);
    return generation;
  }

  void finish() {
    std::lock_guard lock(idle->mutex);
    if (--running > 0) return;
    idle->wake_all();
    idle_cv.notify_all();
  }

  // Counts a task as running for as long as any copy of its completion
  // handler exists: it ends when the handler has run, or when the runtime
  // drops the unfinished task together with its handler.
  struct Ticket {
    explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Ticket() { state->finish(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::shared_ptr<State> state;
  };

  // `||` waits for the first branch that succeeds, so the task's failure
  // is carried beside it rather than thrown.
  static awaitable<void> capture(awaitable<void> task, std::exception_ptr* error) {
    try {
      co_await std::move(task);
    } catch (...) {
      *error = std::current_exception();
    }
  }

  // Runs `task` until it ends or the group's generation moves on; in the
  // latter case the task's pending wait is cancelled and whatever it
  // throws for that is dropped.
  static awaitable<void> run(std::shared_ptr<State> s, std::uint64_t generation, awaitable<void> task) {
    if (s->current_generation() != generation) co_return;  // cancelled before it began
    std::exception_ptr error;
    auto body = capture(std::move(task), &error);
    auto stopped = s->stop->wait([raw = s.get(), generation] { return raw->generation != generation; });
    const auto first = co_await (std::move(body) || std::move(stopped));
    if (first.index() == 0 && error) std::rethrow_exception(error);
  }
};

TaskGroup::TaskGroup(Runtime& rt) : state_(std::make_shared<State>(rt)) {}

TaskGroup::~TaskGroup() {
  close();
  cancel_all();
}

bool TaskGroup::spawn(awaitable<void> task, std::string what) {
  {
    std::lock_guard lock(state_->idle->mutex);
    if (state_->closed) {
      log::debug(log::kCore, "task refused: its group is closed", {{"task", what}});
      return false;
    }
    ++state_->running;
  }
  // From here on the ticket owns the count, whatever happens to the task.
  auto ticket = std::make_shared<State::Ticket>(state_);
  const std::uint64_t generation = state_->current_generation();
  asio::co_spawn(asio::make_strand(state_->io), State::run(state_, generation, std::move(task)),
                 [ticket = std::move(ticket), what = std::move(what)](std::exception_ptr e) {
                   if (e) detail::log_task_failure(what, e);
                 });
  return true;
}

void TaskGroup::cancel_all() {
  const auto stop = state_->stop;
  std::lock_guard lock(stop->mutex);
  ++state_->generation;
  stop->wake_all();
}

void TaskGroup::close() {
  std::lock_guard lock(state_->idle->mutex);
  state_->closed = true;
}

awaitable<void> TaskGroup::wait() {
  const auto s = state_;
  co_await s->idle->wait([raw = s.get()] { return raw->running == 0; });
}

void TaskGroup::wait_blocking() {
  const auto s = state_;
  std::unique_lock lock(s->idle->mutex);
  s->idle_cv.wait(lock, [&] { return s->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->idle->mutex);
  return state_->running;
}

}  // namespace kelvo::runtime
