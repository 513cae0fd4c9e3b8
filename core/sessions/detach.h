// Starting background tasks of the services in their task group.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/task_group.h"

namespace kelvo::sessions {

// Runs `task` (typically a member coroutine of `owner`) detached while
// holding `owner`, so the object it works on outlives it.
template <class T>
boost::asio::awaitable<void> keep_alive(std::shared_ptr<T> owner, boost::asio::awaitable<void> task) {
  co_await std::move(task);
  owner.reset();
}

// Starts `task` in `group`, holding `owner` until it ends. A closed group
// (the core is stopping) starts nothing.
template <class T>
void spawn_detached(runtime::TaskGroup& group, std::shared_ptr<T> owner, boost::asio::awaitable<void> task,
                    std::string what) {
  group.spawn(keep_alive(std::move(owner), std::move(task)), std::move(what));
}

}  // namespace kelvo::sessions
