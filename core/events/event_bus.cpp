#include "core/events/event_bus.h"

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::events {

namespace {

// The largest JSON writing buffer a thread keeps between envelopes.
constexpr std::size_t kScratchKept = 1 << 20;

// Raw deflate (no header or checksum: the bytes never leave the process)
// with a 4 KiB window, which holds the dictionary and a typical record
// together; a small hash table, as resetting it is paid per event.
constexpr int kWindowBits = 12;
constexpr int kMemLevel = 4;

// A packed block (`Replayed::Packed`): the number, the time and the length
// of the deflated text, then the text.
constexpr std::size_t kPackedSeqAt = 0;
constexpr std::size_t kPackedTsAt = 8;
constexpr std::size_t kPackedSizeAt = 16;
constexpr std::size_t kPackedHead = 20;

template <class T>
T packed_field(const char* block, std::size_t at) {
  T value;
  std::memcpy(&value, block + at, sizeof value);
  return value;
}

void stamp_packed(char* block, std::uint64_t seq, std::int64_t ts) {
  std::memcpy(block + kPackedSeqAt, &seq, sizeof seq);
  std::memcpy(block + kPackedTsAt, &ts, sizeof ts);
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

// Every packed text starts from the tails of an empty team and an empty
// session (the latter last, nearest the text: sessions are most of them),
// so that the record's keys cost a few bytes each.
const std::string& dictionary() {
  static const std::string dict = [] {
    std::string out;
    write_tail(out, types::TeamUpdatedEvent{types::Team{.members = {{}}, .tasks = {{}}}});
    types::Session session;
    session.processes.emplace_back();
    session.services.emplace_back();
    write_tail(out, types::SessionUpdatedEvent{std::move(session)});
    return out;
  }();
  return dict;
}

// A deflate stream reset for each text. One serves the process (the
// publishers of records take turns): a stream's state is tens of KiB,
// which one per thread would keep for good on every thread that ever
// published a record.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `text`, an envelope's tail, deflated into a new packed block (see
  // `Replayed::Packed`), its number and time still to be set. Null when
  // zlib has no memory: the event is then kept whole.
  std::shared_ptr<char[]> pack(std::string_view text) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return nullptr;
    const std::string& dict = dictionary();
    if (deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) !=
        Z_OK) {
      return nullptr;
    }
    buffer_.resize(deflateBound(&zs_, text.size()));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_.avail_in = static_cast<uInt>(text.size());
    zs_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    zs_.avail_out = static_cast<uInt>(buffer_.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return nullptr;
    const auto size = static_cast<std::uint32_t>(zs_.total_out);
    auto block = std::make_shared_for_overwrite<char[]>(kPackedHead + size);
    std::memcpy(block.get() + kPackedSizeAt, &size, sizeof size);
    std::memcpy(block.get() + kPackedHead, buffer_.data(), size);
    if (buffer_.capacity() > kScratchKept) std::string().swap(buffer_);
    return block;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  // Kept between texts, so that packing reuses warm memory.
  std::string buffer_;
};

// An inflate stream reset for each text; one serves the process, like the
// deflate stream.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&zs_, -kWindowBits) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends the text of `packed` to `out`.
  void unpack(std::string_view packed, std::string& out) {
    const std::string& dict = dictionary();
    if (inflateReset(&zs_) != Z_OK ||
        inflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) !=
            Z_OK) {
      throw std::logic_error("replay: cannot reset the inflate stream");
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs_.avail_in = static_cast<uInt>(packed.size());
    char chunk[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs_.next_out = reinterpret_cast<Bytef*>(chunk);
      zs_.avail_out = sizeof chunk;
      rc = inflate(&zs_, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - zs_.avail_out);
    }
    if (rc != Z_STREAM_END) throw std::logic_error("replay: a packed envelope does not inflate");
  }

 private:
  z_stream zs_{};
};

// The process's streams, each with the mutex that guards it.
template <class Stream>
struct Shared {
  std::mutex mutex;
  Stream stream;  // guarded by mutex
};

template <class Stream>
Shared<Stream>& shared() {
  static Shared<Stream> one;
  return one;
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
  return whole_ ? whole_->seq : packed_field<std::uint64_t>(packed_.get(), kPackedSeqAt);
}

std::string Replayed::json() const {
  if (whole_) return whole_->json();
  const char* block = packed_.get();
  std::string text;
  write_head(text, packed_field<std::uint64_t>(block, kPackedSeqAt), packed_field<std::int64_t>(block, kPackedTsAt));
  auto& inflater = shared<Inflater>();
  std::lock_guard lock(inflater.mutex);
  inflater.stream.unpack(std::string_view(block + kPackedHead, packed_field<std::uint32_t>(block, kPackedSizeAt)),
                         text);
  return text;
}

EventBus::EventBus() : sender_(kChannelCapacity), attention_(kChannelCapacity), ring_(kReplayCapacity) {}

std::uint64_t EventBus::publish(types::Event event) {
  // A record is written and packed before the bus's lock; the text written for packing also becomes its live
  // envelope's, which sockets would otherwise write again.
  const bool record = holds_record(event);
  std::shared_ptr<char[]> packed;
  std::string tail;
  if (record) {
    write_tail(tail, event);
    auto& deflater = shared<Deflater>();
    std::lock_guard lock(deflater.mutex);
    packed = deflater.stream.pack(tail);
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
    if (packed) {
      stamp_packed(packed.get(), seq, ts);
      held = Replayed(Replayed::Packed(std::move(packed)));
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
