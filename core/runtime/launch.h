// The one start of every coroutine of the process: `launch`, used directly
// or through `spawn`, task groups and the HTTP server and client.
//
// Asio's own start lets a cancellation that comes before the coroutine's
// first step (a task group cancelled at exit while a task's start is still
// queued on its strand) throw out of the io thread that runs it, which ends
// the process; `launch` gives every outcome to its caller instead. The
// layering table keeps Asio's start out of the other files.
//
// Thread safety: `launch` may be called from any thread. The cancellation
// of a launched task is handled on its executor.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kelvo::runtime {

using boost::asio::awaitable;

namespace detail {

// Where a launched coroutine stands, for the cancellations its caller
// sends. Touched on the coroutine's executor only.
struct LaunchLink {
  enum class Stage { waiting, running, ended };
  Stage stage = Stage::waiting;
  bool cancelled_early = false;        // a cancellation came before the first step
  boost::asio::cancellation_signal signal;  // the coroutine's own; emitted while running only

  void cancel(boost::asio::cancellation_type type) {
    if (stage == Stage::running) {
      signal.emit(type);
    } else if (stage == Stage::waiting) {
      cancelled_early = true;
    }
  }
};

// Sits in the caller's cancellation slot and hands each cancellation to the
// coroutine's executor.
template <class Executor>
struct LaunchForward {
  Executor ex;
  std::shared_ptr<LaunchLink> link;
  void operator()(boost::asio::cancellation_type type) {
    boost::asio::dispatch(ex, [link = link, type] { link->cancel(type); });
  }
};

// Inline: the HTTP layers below the runtime start coroutines too.
inline awaitable<void> launched(awaitable<void> task, std::shared_ptr<LaunchLink> link) {
  std::exception_ptr error;
  if (link->cancelled_early) {
    error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  } else {
    link->stage = LaunchLink::Stage::running;
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
  }
  link->stage = LaunchLink::Stage::ended;
  // Asio's start awaits once more after this coroutine, outside its own
  // catch, and that await throws when the coroutine was cancelled: the
  // exception would leave the io thread's run loop and end the process.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
}

struct LaunchInit {
  template <class Handler, class Executor>
  void operator()(Handler&& handler, Executor ex, awaitable<void> task) const {
    namespace asio = boost::asio;
    auto link = std::make_shared<LaunchLink>();
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) outer.template emplace<LaunchForward<Executor>>(ex, link);
    auto completes_on = asio::get_associated_executor(handler, ex);
    // `done` holds the link: Asio's start keeps its cancellation state in
    // the memory of the link's slot, and uses it until it calls `done`.
    auto done = asio::bind_executor(
        completes_on, [h = std::forward<Handler>(handler), outer, link](std::exception_ptr e) mutable {
          // The caller's slot no longer leads anywhere once the coroutine
          // has ended.
          if (outer.is_connected()) outer.clear();
          std::move(h)(e);
        });
    asio::co_spawn(ex, launched(std::move(task), link),
                   asio::bind_cancellation_slot(link->signal.slot(), std::move(done)));
  }
};

}  // namespace detail

// Starts the coroutine `task` on `ex`; `token` completes with
// `void(std::exception_ptr)`: the exception that ended it, if any. Used as
// Asio's start is, with two guarantees it lacks:
// - A cancellation through `token`'s slot that comes before the task's first
//   step ends it there, unrun, with `system_error(operation_aborted)`; one
//   that comes later reaches the task's waits as usual.
// - Nothing the task or a cancellation does is thrown into the thread that
//   runs `ex`: every outcome goes to `token`.
// When `token` has a cancellation slot, `ex` must run one handler at a time
// (a strand, or a one-thread context), as the task's waits are cancelled on
// it.
template <class Executor, class Token>
auto launch(const Executor& ex, awaitable<void> task, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr)>(detail::LaunchInit{}, token, ex,
                                                                      std::move(task));
}

}  // namespace kelvo::runtime
