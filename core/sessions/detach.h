// Starting detached tasks of the session service.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/task.h"

namespace kelvo::sessions {

// Runs `task` (typically a member coroutine of `owner`) detached while
// holding `owner`, so the object it works on outlives it.
template <class T>
boost::asio::awaitable<void> keep_alive(std::shared_ptr<T> owner, boost::asio::awaitable<void> task) {
  co_await std::move(task);
  owner.reset();
}

template <class T>
void spawn_detached(runtime::Runtime& rt, std::shared_ptr<T> owner, boost::asio::awaitable<void> task,
                    std::string what) {
  runtime::spawn(rt, keep_alive(std::move(owner), std::move(task)), std::move(what));
}

}  // namespace kelvo::sessions
