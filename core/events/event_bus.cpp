#include "core/events/event_bus.h"

#include <variant>

#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::events {

namespace {

// The largest JSON writing buffer a thread keeps between envelopes.
constexpr std::size_t kScratchKept = 1 << 20;

}  // namespace

const std::string& Published::json() const {
  if (json_written_.load(std::memory_order_acquire)) return json_;
  std::lock_guard lock(json_mu_);
  if (!json_written_.load(std::memory_order_relaxed)) {
    // Written into a buffer this thread keeps and then copied once at its
    // exact size: writing reuses warm memory instead of growing a new string
    // step by step, and the text kept with the envelope (the replay holds
    // thousands) carries no slack.
    thread_local std::string scratch;
    scratch.clear();
    json::write(scratch, static_cast<const types::EventEnvelope&>(*this));
    json_.assign(scratch);
    // One huge event does not keep its size's worth of memory per thread.
    if (scratch.capacity() > kScratchKept) std::string().swap(scratch);
    json_written_.store(true, std::memory_order_release);
  }
  return json_;
}

EventBus::EventBus() : sender_(kChannelCapacity), attention_(kChannelCapacity), ring_(kReplayCapacity) {}

std::uint64_t EventBus::publish(types::Event event) {
  std::lock_guard lock(mutex_);
  std::uint64_t seq = next_seq_++;
  auto envelope = std::make_shared<const Published>(types::EventEnvelope{seq, now_ms(), std::move(event)});
  std::size_t slot;
  if (count_ == kReplayCapacity) {
    slot = head_;  // drop the oldest
    head_ = (head_ + 1) % kReplayCapacity;
  } else {
    slot = (head_ + count_) % kReplayCapacity;
    ++count_;
  }
  ring_[slot] = envelope;
  if (std::holds_alternative<types::SessionAttentionEvent>(envelope->event)) attention_.send(envelope);
  sender_.send(std::move(envelope));
  return seq;
}

Subscription EventBus::subscribe_attention() {
  std::lock_guard lock(mutex_);
  return Subscription{attention_.subscribe(), false, {}, next_seq_};
}

Subscription EventBus::subscribe_since(std::optional<std::uint64_t> since) {
  std::lock_guard lock(mutex_);
  Subscription sub{sender_.subscribe(), false, {}, next_seq_};
  if (!since) return sub;
  if (count_ == 0) {
    sub.gap = *since + 1 < next_seq_;
    return sub;
  }
  std::uint64_t oldest = ring_[head_]->seq;
  if (*since + 1 < oldest) {
    sub.gap = true;
    return sub;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    const auto& env = ring_[(head_ + i) % kReplayCapacity];
    if (env->seq > *since) sub.replay.push_back(env);
  }
  return sub;
}

}  // namespace kelvo::events
