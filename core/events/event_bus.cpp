#include "core/events/event_bus.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <variant>

#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::events {

namespace {

// The largest JSON writing buffer a thread keeps between envelopes.
constexpr std::size_t kScratchKept = 1 << 20;

// A record's block (`Replayed::Text`): the number, the time and the length
// of the text, then the text.
constexpr std::size_t kTextSeqAt = 0;
constexpr std::size_t kTextTsAt = 8;
constexpr std::size_t kTextSizeAt = 16;
constexpr std::size_t kTextHead = 20;

template <class T>
T block_field(const char* block, std::size_t at) {
  T value;
  std::memcpy(&value, block + at, sizeof value);
  return value;
}

// Events whose envelope holds a whole record.
bool holds_record(const types::Event& event) {
  return std::holds_alternative<types::SessionUpdatedEvent>(event) ||
         std::holds_alternative<types::TeamUpdatedEvent>(event);
}

// The envelope's text after its `seq` and `ts`: `"type":…,"data":…}`.
void write_tail(std::string& out, const types::Event& event) {
  json::Writer w(out);
  w.begin_object();
  types::write_event_entries(w, event);
  w.end_object();
  out.erase(0, 1);
}

// The envelope's text before its tail: `{"seq":…,"ts":…,`.
void write_head(std::string& out, std::uint64_t seq, std::int64_t ts) {
  json::Writer w(out);
  w.begin_object();
  w.key("seq");
  w.uinteger(seq);
  w.key("ts");
  w.integer(ts);
  out.push_back(',');
}

// `tail`, an envelope's text after `seq` and `ts`, in a new block (see
// `Replayed::Text`), its number and time still to be set.
std::shared_ptr<char[]> text_block(std::string_view tail) {
  auto block = std::make_shared_for_overwrite<char[]>(kTextHead + tail.size());
  const auto size = static_cast<std::uint32_t>(tail.size());
  std::memcpy(block.get() + kTextSizeAt, &size, sizeof size);
  std::memcpy(block.get() + kTextHead, tail.data(), tail.size());
  return block;
}

void stamp_block(char* block, std::uint64_t seq, std::int64_t ts) {
  std::memcpy(block + kTextSeqAt, &seq, sizeof seq);
  std::memcpy(block + kTextTsAt, &ts, sizeof ts);
}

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

std::uint64_t Replayed::seq() const {
  return whole_ ? whole_->seq : block_field<std::uint64_t>(text_.get(), kTextSeqAt);
}

std::string Replayed::json() const {
  if (whole_) return whole_->json();
  const char* block = text_.get();
  std::string text;
  write_head(text, block_field<std::uint64_t>(block, kTextSeqAt), block_field<std::int64_t>(block, kTextTsAt));
  text.append(block + kTextHead, block_field<std::uint32_t>(block, kTextSizeAt));
  return text;
}

EventBus::EventBus() : sender_(kChannelCapacity), attention_(kChannelCapacity), ring_(kReplayCapacity) {}

std::uint64_t EventBus::publish(types::Event event) {
  // A record is written, and its replay copy made, before the bus's lock; the text written for it also becomes its
  // live envelope's, which sockets would otherwise write again.
  const bool record = holds_record(event);
  std::shared_ptr<char[]> kept;
  std::string tail;
  if (record) {
    write_tail(tail, event);
    kept = text_block(tail);
  }
  std::uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    const std::int64_t ts = now_ms();
    std::shared_ptr<const Published> envelope;
    if (record) {
      std::string text;
      text.reserve(tail.size() + 48);
      write_head(text, seq, ts);
      text += tail;
      envelope = std::make_shared<const Published>(types::EventEnvelope{seq, ts, std::move(event)}, std::move(text));
    } else {
      envelope = std::make_shared<const Published>(types::EventEnvelope{seq, ts, std::move(event)});
    }
    Replayed held(envelope);
    if (kept) {
      stamp_block(kept.get(), seq, ts);
      held = Replayed(Replayed::Text(std::move(kept)));
    }
    std::size_t slot;
    if (count_ == kReplayCapacity) {
      slot = head_;  // drop the oldest
      head_ = (head_ + 1) % kReplayCapacity;
    } else {
      slot = (head_ + count_) % kReplayCapacity;
      ++count_;
    }
    ring_[slot] = std::move(held);
    if (std::holds_alternative<types::SessionAttentionEvent>(envelope->event)) attention_.send(envelope);
    sender_.send(std::move(envelope));
  }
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
  std::uint64_t oldest = ring_[head_].seq();
  if (*since + 1 < oldest) {
    sub.gap = true;
    return sub;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    const auto& held = ring_[(head_ + i) % kReplayCapacity];
    if (held.seq() > *since) sub.replay.push_back(held);
  }
  return sub;
}

}  // namespace kelvo::events
