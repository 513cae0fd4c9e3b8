// A broadcast channel: every receiver gets every value sent after it
// subscribed, and a receiver that falls behind skips ahead instead of
// holding anyone up.
//
//   runtime::Sender<Chunk> out(1024);
//   auto rx = out.subscribe();
//   out.send(chunk);                       // never waits
//   auto r = co_await rx.recv();           // Chunk, Lagged{n} or Closed
//
// The channel keeps the last `capacity` values in a ring allocated once.
// `send` overwrites the oldest slot, so its cost does not depend on how far
// behind any receiver is; a receiver whose next value was overwritten gets
// `Lagged` with the number it missed, then continues with the oldest value
// still held. A value is let go as soon as every receiver that was to get it
// has read it (or is gone), not when overwritten: a value may own much
// memory (the event bus sends whole records). Once every `Sender` copy is gone, receivers drain what they
// have not read yet and then get `Closed`.
//
// Senders and receivers may be used from any thread. One receiver must not
// be used by two tasks at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/wait_list.h"

namespace kelvo::runtime {

// The receiver fell behind; `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and everything sent has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing to read right now (only from `try_recv`).
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct BroadcastState {
  // A value and how many receivers have yet to read it.
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };

  explicit BroadcastState(std::size_t capacity)
      : waiters(WaitList::create()), ring(capacity == 0 ? 1 : capacity) {}

  std::shared_ptr<WaitList> waiters;  // its mutex guards everything below
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // values ever sent; the next goes to ring[tail % size]
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // One more (`+1`) or one fewer (`-1`) receiver is to read every value from
  // position `from` on; a value nobody is to read any more is let go.
  void count_readers(std::uint64_t from, int change) {
    for (std::uint64_t p = std::max(from, oldest()); p < tail; ++p) {
      Slot& slot = ring[p % ring.size()];
      if (change > 0) {
        ++slot.unread;
      } else if (--slot.unread == 0) {
        slot.value.reset();
      }
    }
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->waiters->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->waiters->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters->wake_all();
    }
  }

  // Stores `value` for every receiver and wakes the waiting ones. Never
  // waits for a receiver; with no receivers the value is dropped at once.
  void send(T value) {
    detail::WaitList::Batch woken;
    {
      std::lock_guard lock(state_->waiters->mutex);
      auto& slot = state_->ring[state_->tail % state_->ring.size()];
      slot.unread = state_->receivers;
      if (slot.unread > 0) {
        slot.value.emplace(std::move(value));
      } else {
        slot.value.reset();
      }
      ++state_->tail;
      woken = state_->waiters->take_all();
    }
    woken.resume();  // outside the lock, so receivers can read at once
  }

  // A receiver of every value sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->waiters->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) {
    std::lock_guard lock(state_->waiters->mutex);
    next_ = other.next_;
    ++state_->receivers;
    state_->count_readers(next_, +1);
  }
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->waiters->mutex);
    --state_->receivers;
    state_->count_readers(next_, -1);
  }

  // The next value, `Lagged` after falling behind, or `Closed`; suspends
  // while there is nothing to read. Cancellable like any Asio operation.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->waiters->mutex);
        if (auto r = take_locked()) co_return std::move(*r);
      }
      auto* s = state_.get();
      co_await s->waiters->wait([s, this] { return next_ < s->tail || s->closed; });
    }
  }

  // Like `recv` without waiting: `Empty` when nothing is there yet.
  TryRecvResult<T> try_recv() {
    std::lock_guard lock(state_->waiters->mutex);
    if (auto r = take_locked()) {
      return std::visit([](auto&& v) -> TryRecvResult<T> { return std::move(v); }, std::move(*r));
    }
    return Empty{};
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->waiters->mutex);
    next_ = state_->tail;
    ++state_->receivers;
  }

  std::optional<RecvResult<T>> take_locked() {
    auto& s = *state_;
    std::uint64_t oldest = s.oldest();
    if (next_ < oldest) {
      Lagged lagged{oldest - next_};
      next_ = oldest;
      return RecvResult<T>(lagged);
    }
    if (next_ < s.tail) {
      auto& slot = s.ring[next_ % s.ring.size()];
      ++next_;
      // The last reader takes the value itself.
      if (--slot.unread == 0) {
        RecvResult<T> r(std::in_place_index<0>, std::move(*slot.value));
        slot.value.reset();
        return r;
      }
      return RecvResult<T>(std::in_place_index<0>, *slot.value);
    }
    if (s.closed) return RecvResult<T>(Closed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // position of the next value to read; guarded by the state's mutex
};

}  // namespace kelvo::runtime
