// EventBus: every change of state in the core, numbered, stamped and handed
// to every live subscriber; the newest 2048 are kept for clients that come
// back after missing some.
//
//   std::uint64_t seq = bus.publish(types::SessionUpdatedEvent{session});
//
//   auto sub = bus.subscribe_since(last_seen);   // or std::nullopt
//   if (sub.gap) { /* rebuild from the API */ } else { /* send sub.replay */ }
//   for (;;) { auto r = co_await sub.receiver.recv(); ... }
//
// Sequence numbers start at 1 in each process and increase by one per
// publication. A subscription's replay and its receiver together hold every
// envelope after `since` exactly once: numbering, buffering and sending
// happen under one mutex, and subscribing takes the same mutex.
//
// A receiver that falls more than 1024 envelopes behind gets
// `runtime::Lagged` with the number skipped (the event socket answers that
// with a resync). Publishing never waits for a receiver.
//
// The replay keeps an event that holds a whole record (a session's or a
// team's) as its JSON text only: a replayed envelope is sent, never looked
// into, and the structured record costs several times the memory of its
// text, held for the newest 2048 events. Its text is the same bytes the live
// envelope sends. Other events are kept as published.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-types/event.h"
#include "core/runtime/broadcast.h"

namespace kelvo::events {

// A published envelope, shared read-only by the replay ring and every
// subscriber: receivers copy a pointer, not the event (which may hold a
// whole session record), and its JSON text is written once, by whichever
// event socket sends it first, not once per connected client.
class Published : public types::EventEnvelope {
 public:
  explicit Published(types::EventEnvelope envelope) : types::EventEnvelope(std::move(envelope)) {}
  // With its text already written (`json` is the envelope's own).
  Published(types::EventEnvelope envelope, std::string json)
      : types::EventEnvelope(std::move(envelope)), json_written_(true), json_(std::move(json)) {}
  // The envelope as one compact JSON text, written on the first call.
  // Thread-safe; after the first call it takes no lock.
  const std::string& json() const;

 private:
  // Not `std::call_once`: glibc's once ends every first call with a futex
  // wake system call, one per published event, whether anyone waits or not.
  mutable std::atomic<bool> json_written_{false};
  mutable std::mutex json_mu_;
  mutable std::string json_;  // guarded by json_mu_ until json_written_, then read-only
};
using SharedEnvelope = std::shared_ptr<const Published>;

// One envelope of the replay: its number and its text, and the published
// envelope itself unless the event holds a whole record (then kept as text).
class Replayed {
 public:
  friend class EventBus;

  // An event holding a whole record, in one block with its counts: its
  // number, its time, the length of the rest and its envelope's text after
  // `seq` and `ts`.
  using Text = std::shared_ptr<const char[]>;

  Replayed() = default;
  explicit Replayed(SharedEnvelope whole) : whole_(std::move(whole)) {}
  explicit Replayed(Text text) : text_(std::move(text)) {}

  std::uint64_t seq() const;
  // The envelope as one compact JSON text: the bytes `Published::json()`
  // gave its live subscribers.
  std::string json() const;
  // The envelope as published; null for an event holding a whole record.
  const Published* whole() const { return whole_.get(); }

 private:
  SharedEnvelope whole_;
  Text text_;
};

struct Subscription {
  runtime::Receiver<SharedEnvelope> receiver;
  // Envelopes after `since` are no longer all held: the client must refetch.
  bool gap = false;
  // The held envelopes after `since`, oldest first (empty with a gap).
  std::vector<Replayed> replay;
  // The number the next publication gets, read together with the replay: a
  // `since` at or beyond it was never given by this run of the core.
  std::uint64_t next_seq = 1;
};

class EventBus {
 public:
  static constexpr std::size_t kChannelCapacity = 1024;
  static constexpr std::size_t kReplayCapacity = 2048;

  EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Numbers, stamps (Unix milliseconds), keeps and sends `event`; gives its
  // sequence number. Never fails.
  std::uint64_t publish(types::Event event);

  // A receiver of everything published from now on, and the replay after
  // `since` (none asked: an empty replay). A `since` at or beyond the newest
  // number gives an empty replay, not a gap (a client may hold a number from
  // an earlier run); `next_seq` lets the caller tell that case.
  Subscription subscribe_since(std::optional<std::uint64_t> since);
  // The same as `subscribe_since(std::nullopt)` for `session_attention`
  // envelopes alone (numbered among all others): a service that acts on
  // those only is not woken by every other publication.
  Subscription subscribe_attention();

 private:
  std::mutex mutex_;
  runtime::Sender<SharedEnvelope> sender_;
  runtime::Sender<SharedEnvelope> attention_;  // the `session_attention` envelopes of `sender_`
  // Ring of the newest envelopes: `count_` of them, the oldest at `head_`.
  std::vector<Replayed> ring_;  // guarded by mutex_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t next_seq_ = 1;  // guarded by mutex_
};

}  // namespace kelvo::events
