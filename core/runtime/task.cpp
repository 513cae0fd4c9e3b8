/*
 * Starts detached tasks through `launch`, whose completion handler logs the exception that ended a
 * task, and offers a timer wait that suspends the calling coroutine.
 */
#include "core/runtime/task.h"

#include <boost/asio/steady_timer.hpp>

#include "core/log/log.h"
#include "core/runtime/launch.h"

namespace kelvo::runtime {

void detail::log_task_failure(const std::string& what, std::exception_ptr error) {
  // An exception_ptr can be read only by rethrowing it, and it must not be null here.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    log::error(log::kCore, "task failed", {{"task", what}, {"error", ex.what()}});
  } catch (...) {
    log::error(log::kCore, "task failed", {{"task", what}, {"error", "unknown exception"}});
  }
}

void spawn(Runtime& rt, awaitable<void> task, std::string what) {
  launch(rt.io().get_executor(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e) detail::log_task_failure(what, e);
  });
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // Lives in the coroutine's frame, so it lasts until the wait ends.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kelvo::runtime
