// `a || b` (the first of two tasks to finish; the other is cancelled) and
// `a && b` (both, or the first failure) for tasks, safe on a runtime with
// several io threads:
//
//   using namespace runtime::operators;
//   auto r = co_await (exited.notified() || runtime::sleep_for(limit));
//   if (r.index() == 1) { /* timed out */ }
//
// Results, cancellation and exceptions are those of Asio's awaitable
// operators, which these wrap. Asio's own operators are not safe on an
// executor that runs handlers on several threads at once: the group's
// parts run beside each other, and the part that finishes last may resume
// the awaiting task on its thread while the thread that started the group
// is still registering the group's cancellation handler in that task's
// cancellation slot, so both threads write the slot at once. Here the group
// and its parts run on a strand: when the awaiting task already runs on
// one, on that strand; otherwise on a strand of its own, made from the
// task's executor, and the task resumes on its own executor afterwards.
//
// Include this, never <boost/asio/experimental/awaitable_operators.hpp>
// (the layering test enforces it).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::runtime {

namespace detail {

// Gives the result of `task` in an optional: Asio's co_spawn needs a value
// type with a default constructor, and results such as Result<T> have none.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// Awaits `group` with every handler of it serialised, as described above.
template <class T>
boost::asio::awaitable<T> serialised(boost::asio::awaitable<T> group) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (ex.template target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.template target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    // Already serialised (a task group's task runs on a strand of the io
    // context): the group's parts take this strand as theirs. A strand of
    // their own would also be a second co_spawn, whose cancellation handler
    // hands the cancel to that strand later, by when the group may have
    // finished and let the handler go.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(group);
    } else {
      co_return co_await std::move(group);
    }
  } else {
    auto strand = asio::make_strand(ex);
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(strand, std::move(group), asio::use_awaitable);
    } else {
      std::optional<T> value =
          co_await asio::co_spawn(strand, optional_result(std::move(group)), asio::use_awaitable);
      co_return std::move(*value);
    }
  }
}

}  // namespace detail

namespace operators {

// Asio's operators are called by their qualified name: an unqualified `||`
// here would find these very overloads and recurse.
template <class T, class U>
auto operator||(boost::asio::awaitable<T> t, boost::asio::awaitable<U> u) {
  return detail::serialised(
      boost::asio::experimental::awaitable_operators::operator||(std::move(t), std::move(u)));
}

template <class T, class U>
auto operator&&(boost::asio::awaitable<T> t, boost::asio::awaitable<U> u) {
  return detail::serialised(
      boost::asio::experimental::awaitable_operators::operator&&(std::move(t), std::move(u)));
}

}  // namespace operators

}  // namespace kelvo::runtime
