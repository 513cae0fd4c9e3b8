#include "core/runtime/task_group.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log/log.h"
#include "core/runtime/launch.h"
#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(Runtime& rt) : io(rt.io()) {}

  asio::io_context& io;

  // Waiters for the group to become idle; its mutex guards `running`,
  // `closed` and `idle_cv`'s waits.
  std::shared_ptr<detail::WaitList> idle = detail::WaitList::create();
  std::condition_variable idle_cv;  // the plain threads' side of `idle`
  std::size_t running = 0;          // guarded by idle->mutex
  bool closed = false;              // guarded by idle->mutex

  // A task that has not ended: its strand, and the signal its coroutine's
  // waits are cancelled through. The signal is emitted on the strand only,
  // as Asio's cancellation is not thread-safe. A task is watched through
  // this entry and no coroutine of its own: a live watcher costs its own
  // frames and nothing more.
  struct Entry {
    explicit Entry(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // on `strand` only
    bool cancelled = false;            // guarded by live_mutex
  };

  mutable std::mutex live_mutex;
  std::list<std::shared_ptr<Entry>> live;  // guarded by live_mutex
  // `cancel_all` advances the generation: a task that has not begun by
  // then never begins.
  std::uint64_t generation = 0;  // guarded by live_mutex

  std::uint64_t current_generation() const {
    std::lock_guard lock(live_mutex);
    return generation;
  }

  void finish() {
    std::lock_guard lock(idle->mutex);
    if (--running > 0) return;
    idle->wake_all();
    idle_cv.notify_all();
  }

  // Counts a task as running, and keeps its entry listed, for as long as
  // any copy of its completion handler exists: it ends when the handler has
  // run, or when the runtime drops the unfinished task together with its
  // handler. The handler holds the entry, and so the signal its slot lives
  // in, for as long as the coroutine may use it.
  struct Ticket {
    Ticket(std::shared_ptr<State> s, std::shared_ptr<Entry> e, std::list<std::shared_ptr<Entry>>::iterator a)
        : state(std::move(s)), entry(std::move(e)), at(a) {}
    ~Ticket() {
      {
        std::lock_guard lock(state->live_mutex);
        state->live.erase(at);
      }
      state->finish();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::shared_ptr<State> state;
    std::shared_ptr<Entry> entry;
    std::list<std::shared_ptr<Entry>>::iterator at;
  };

  static awaitable<void> run(std::shared_ptr<State> s, std::uint64_t generation, awaitable<void> task) {
    if (s->current_generation() != generation) co_return;  // cancelled before it began
    co_await std::move(task);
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
  auto entry = std::make_shared<State::Entry>(asio::make_strand(state_->io.get_executor()));
  std::uint64_t generation = 0;
  std::list<std::shared_ptr<State::Entry>>::iterator at;
  {
    std::lock_guard lock(state_->live_mutex);
    generation = state_->generation;
    at = state_->live.insert(state_->live.end(), entry);
  }
  // From here on the ticket owns the count and the entry, whatever happens
  // to the task.
  auto ticket = std::make_shared<State::Ticket>(state_, entry, at);
  auto done = [ticket = std::move(ticket), what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    bool cancelled = false;
    {
      std::lock_guard lock(ticket->state->live_mutex);
      cancelled = ticket->entry->cancelled;
    }
    // Whatever a cancelled task throws for its cancellation is dropped.
    if (!cancelled) detail::log_task_failure(what, e);
  };
  // Started from the task's strand, where `cancel_all` emits its signal too:
  // the slot is filled and emitted on one thread.
  asio::dispatch(entry->strand, [entry, state = state_, generation, task = std::move(task),
                                 done = std::move(done)]() mutable {
    launch(entry->strand, State::run(std::move(state), generation, std::move(task)),
           asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
  });
  return true;
}

void TaskGroup::cancel_all() {
  std::lock_guard lock(state_->live_mutex);
  ++state_->generation;
  for (const auto& entry : state_->live) {
    if (entry->cancelled) continue;
    entry->cancelled = true;
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::all); });
  }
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
