// Running coroutines on the runtime: detached tasks, blocking on a task from
// a plain thread, and moving blocking work to the blocking pool.
//
// This header brings in Asio's coroutine support; include it only where
// tasks are started.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/runtime.h"

namespace kelvo::runtime {

using boost::asio::awaitable;

// Starts `task` detached on `rt`. Nobody awaits it: an exception that
// escapes it is logged at error level with `what` and otherwise dropped.
// A task that has only its executor at hand names its runtime with
// `Runtime::of(co_await boost::asio::this_coro::executor)` (a named local
// first: see `spawn_blocking` on GCC 12).
void spawn(Runtime& rt, awaitable<void> task, std::string what = "task");

namespace detail {
// The log line of a detached task that failed: "task failed" at error
// level, with the task's `what` and the exception's text.
void log_task_failure(const std::string& what, std::exception_ptr error);

// Keeps a coroutine lambda (and so its captures) alive while its coroutine
// runs: a lambda's coroutine refers to the closure object, which would
// otherwise be a destroyed temporary once `spawn` returns.
template <class F>
awaitable<void> hold_closure(F fn) {
  co_await fn();
}
}  // namespace detail

// Starts the coroutine `fn()` detached, keeping `fn` alive until it ends:
//   spawn(rt, [&, id]() -> awaitable<void> { co_await work(id); });
template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
void spawn(Runtime& rt, F fn, std::string what = "task") {
  spawn(rt, detail::hold_closure(std::move(fn)), std::move(what));
}

// Runs `task` on `rt` and blocks the calling thread (which must not be one
// of the runtime's) until it completes; gives its value or rethrows.
namespace detail {
template <class T>
awaitable<void> settle(awaitable<T> task, std::promise<T>* promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

template <class T>
T block_on(Runtime& rt, awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(rt.io(), detail::settle(std::move(task), &promise), boost::asio::detached);
  return future.get();
}

// Suspends the calling task for `d` without holding a thread.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <class F>
struct BlockingInit {
  using R = std::invoke_result_t<F&>;
  F fn;
  BlockingPool* pool;
  boost::asio::any_io_executor ex;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto h = std::make_shared<H>(std::forward<Handler>(handler));
    auto job = std::make_shared<F>(std::move(fn));
    pool->submit([h, job, ex = ex]() mutable {
      BlockingOutcome<R> out;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
        } else {
          out.value.emplace((*job)());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      job.reset();
      boost::asio::post(ex, [h, out = std::move(out)]() mutable { std::move(*h)(std::move(out)); });
    });
  }
};

}  // namespace detail

namespace detail {
template <class F>
auto run_blocking(F fn, BlockingPool& (Runtime::*pool)() = &Runtime::blocking)
    -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  Runtime& rt = Runtime::of(ex);
  // A named initiation: GCC 12 miscompiles a braced temporary inside the
  // co_await expression, corrupting results that own memory (strings,
  // vectors).
  detail::BlockingInit<F> init{std::move(fn), &(rt.*pool)(), ex};
  detail::BlockingOutcome<R> out =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(detail::BlockingOutcome<R>)>(std::move(init),
                                                                             boost::asio::use_awaitable);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

template <class>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// Runs `fn` on the blocking pool of the runtime that runs the calling task
// (`Runtime::of` its executor) and resumes the task with its result (or
// rethrows its exception) on the task's own executor. For file work and
// programs waited for synchronously; never block a runtime thread instead.
//
// A job that owns memory must be a named variable, and is taken over (moved
// from): GCC 12 destroys a temporary written inside a co_await expression
// twice, so `co_await spawn_blocking([s = std::string()] {...})` would free
// `s` twice. Only jobs with nothing to destroy (no captures, or captures by
// reference) may be written inline; the overloads below enforce this.
template <class F>
auto spawn_blocking(F& fn) -> awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking(std::move(fn));
}

template <class F>
  requires(!std::is_reference_v<F> && std::is_trivially_destructible_v<F>)
auto spawn_blocking(F&& fn) -> awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking(std::move(fn));
}

template <class F>
  requires(!std::is_reference_v<F> && !std::is_trivially_destructible_v<F>)
void spawn_blocking(F&&) {
  static_assert(detail::kAlwaysFalse<F>,
                "name a job that owns memory and pass the variable: GCC 12 destroys temporaries "
                "inside co_await twice");
}

// Like `spawn_blocking`, on the runtime's compute thread: for work that
// computes for milliseconds (rendering a terminal's screen) and would hold
// an io thread, and every request waiting behind it, as long. Jobs run one
// at a time: keep each one bounded.
//
// Takes the job by value, never from under the caller: a named job is
// copied, so the caller's stays whole (run again, it still holds what it
// captured). The GCC 12 fault above rules out a temporary that owns memory,
// as for `spawn_blocking` (a by-value parameter made from one is such a
// temporary): name the job and pass the variable.
template <class F>
auto spawn_compute(const F& fn) -> awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking(F(fn), &Runtime::compute);
}

template <class F>
  requires(!std::is_reference_v<F> && std::is_trivially_destructible_v<F>)
auto spawn_compute(F&& fn) -> awaitable<std::invoke_result_t<F&>> {
  return detail::run_blocking(std::move(fn), &Runtime::compute);
}

template <class F>
  requires(!std::is_reference_v<F> && !std::is_trivially_destructible_v<F>)
void spawn_compute(F&&) {
  static_assert(detail::kAlwaysFalse<F>,
                "name a job that owns memory and pass the variable: GCC 12 destroys temporaries "
                "inside co_await twice");
}

}  // namespace kelvo::runtime
