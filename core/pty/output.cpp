#include "core/pty/output.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/wait_list.h"

namespace kelvo::pty {

// Past the scrollback, a watcher rendering the output again from it loses
// nothing the held reads would have told.
static_assert(Output::kWatcherLagBytes >= Scrollback::kDefaultCapacity);

namespace detail {

using Clock = std::chrono::steady_clock;
using Resume = std::shared_ptr<const std::function<void()>>;

// The reads not yet taken by every reader, oldest first, indexed from the
// oldest. A deque allocates over half a kilobyte up front: this holds one
// only while reads wait, and lets it go once every reader took them, so a
// quiet terminal (most of them: shells and agents waiting for input) holds
// none.
class ChunkQueue {
 public:
  using const_iterator = std::deque<Chunk>::const_iterator;

  void push_back(Chunk chunk) {
    if (!items_) items_ = std::make_unique<std::deque<Chunk>>();
    items_->push_back(std::move(chunk));
  }
  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }
  const Chunk& operator[](std::size_t i) const { return (*items_)[i]; }
  // Without a deque, two value-initialised iterators: an empty range.
  const_iterator begin() const { return items_ ? items_->cbegin() : const_iterator{}; }
  const_iterator end() const { return items_ ? items_->cend() : const_iterator{}; }

 private:
  std::unique_ptr<std::deque<Chunk>> items_;
};

struct OutputReader {
  bool client = false;
  std::uint64_t next = 0;       // sequence number of the next read it takes
  std::uint64_t next_byte = 0;  // bytes appended before that read (clients)
  std::uint64_t skipped = 0;    // reads skipped and not told yet (clients)
  bool took = false;            // asked for a batch since the last tick (clients)
  // Skipped ahead and has not taken since: paces nothing until it does
  // (clients).
  bool behind = false;
  // The tick that last saw it take, or first saw it (clients).
  std::optional<Clock::time_point> idle_since;
  // Its connection's count of what it took (clients attached with one),
  // and that count at the last look.
  std::shared_ptr<const DeliveryProbe> probe;
  std::optional<std::uint64_t> taken_at_look;
  int stopped_looks = 0;  // looks in a row that saw it take nothing
  // A parked watcher's callback (`WatchReceiver::on_news`).
  std::function<void()> on_news;
};

struct OutputState {
  OutputState(std::size_t scrollback_capacity, std::size_t window, std::chrono::steady_clock::duration wake_gap)
      : scrollback(scrollback_capacity), window(window), lag(window * Output::kLagWindows), wake_gap(wake_gap) {}

  const std::shared_ptr<runtime::detail::WaitList> waiters = runtime::detail::WaitList::create();
  // waiters->mutex guards everything below.
  Scrollback scrollback;
  const std::size_t window;
  const std::size_t lag;  // unread bytes at which a client holds everyone
  const std::chrono::steady_clock::duration wake_gap;
  ChunkQueue chunks;          // the reads numbered [base, tail)
  std::uint64_t base = 0;
  std::uint64_t tail = 0;       // reads appended while anybody listened
  std::uint64_t bytes = 0;      // their bytes
  std::uint64_t base_byte = 0;  // their bytes before read `base`
  std::vector<OutputReader*> readers;
  std::size_t parked = 0;     // readers with `on_news` set
  bool closed = false;
  bool paused = false;        // `append` said stop, and `resume` was not called since
  Resume resume;
  // Deferred wake-ups (`append` with `may_defer`): the readers have reads
  // they were not woken for yet, and when they were last woken (nothing
  // before the first wake: the clock's zero is the machine's boot, which a
  // freshly started machine is still close behind).
  bool wake_owed = false;
  std::size_t unwoken_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> last_wake;

  // Readers, for `append` to skip making a chunk that nobody takes without
  // taking the lock first; exact under the lock.
  std::atomic<std::size_t> reader_count{0};

  std::uint64_t unread(const OutputReader& r) const { return bytes - r.next_byte; }
  bool full(const OutputReader& r) const { return r.client && unread(r) >= window; }
  bool paces(const OutputReader& r) const { return r.client && !r.behind; }
  // A client this far behind holds everyone until it takes: it may be
  // slower than the others, but while it reads it loses nothing.
  bool far_behind(const OutputReader& r) const { return r.client && unread(r) >= lag; }
  // Whether reading must wait: some client that paces is `lag` behind, or
  // some client paces and every one that does is full.
  bool held() const {
    bool any = false;
    bool room = false;
    for (const OutputReader* r : readers) {
      if (!paces(*r)) continue;
      if (far_behind(*r)) return true;
      (full(*r) ? any : room) = true;
    }
    return any && !room;
  }

  // Moves a client to the newest output; its next take tells it. Until
  // then it paces nothing: room it has only because it was skipped must
  // not keep reading from pausing for a client that reads.
  void skip(OutputReader& r) {
    r.skipped += tail - r.next;
    r.next = tail;
    r.next_byte = bytes;
    r.behind = true;
  }

  // Skips again the clients that were skipped and took nothing since, once
  // they hold `lag` more: they hold nobody back, and must not hold the
  // output either.
  void skip_idle_behind() {
    for (OutputReader* r : readers) {
      if (r->client && r->behind && unread(*r) > lag) skip(*r);
    }
  }

  // Drops the reads every reader has taken, or may no longer take: a
  // client takes every read it was not skipped past; a watcher only those
  // within `kWatcherLag` reads and `kWatcherLagBytes` bytes of the newest.
  void trim() {
    std::uint64_t clients_from = tail;
    std::uint64_t watchers_from = tail;
    for (const OutputReader* r : readers) {
      std::uint64_t& from = r->client ? clients_from : watchers_from;
      from = std::min(from, r->next);
    }
    while (base < clients_from) {
      const bool watched = watchers_from <= base && tail - base <= Output::kWatcherLag &&
                           bytes - base_byte <= Output::kWatcherLagBytes;
      if (watched) break;
      base_byte += chunks[0]->size();
      chunks.pop_front();
      ++base;
    }
  }

  // After a reader took or left: the resume to call (outside the lock) when
  // paused reading may go on now.
  Resume room_made() {
    if (!paused || held()) return nullptr;
    paused = false;
    return resume;
  }

  void add(OutputReader* r) {
    r->next = tail;
    r->next_byte = bytes;
    readers.push_back(r);
    reader_count.store(readers.size(), std::memory_order_relaxed);
  }

  // Takes the parked watchers' callbacks, to be called outside the lock.
  std::vector<std::function<void()>> take_news() {
    std::vector<std::function<void()>> out;
    if (parked == 0) return out;
    for (OutputReader* r : readers) {
      if (r->on_news) out.push_back(std::exchange(r->on_news, nullptr));
    }
    parked = 0;
    return out;
  }

  Resume remove(OutputReader* r) {
    if (r->on_news) --parked;
    readers.erase(std::find(readers.begin(), readers.end(), r));
    reader_count.store(readers.size(), std::memory_order_relaxed);
    trim();
    return room_made();
  }
};

namespace {

void call(const Resume& resume) {
  if (resume && *resume) (*resume)();
}

void leave(std::shared_ptr<OutputState>& state, std::unique_ptr<OutputReader>& me) {
  if (!state) return;
  Resume resume;
  {
    std::lock_guard lock(state->waiters->mutex);
    resume = state->remove(me.get());
  }
  call(resume);
  state.reset();
  me.reset();
}

}  // namespace

// The oldest read a watcher may still take: one it was not left behind by
// (`trim`), and within the count of the newest even while a client still
// holds older ones.
std::uint64_t oldest_for_watcher(const OutputState& s) {
  return std::max(s.base, s.tail > Output::kWatcherLag ? s.tail - Output::kWatcherLag : std::uint64_t{0});
}

namespace {

std::optional<runtime::RecvResult<Chunk>> take_one(OutputState& s, OutputReader& me) {
  const std::uint64_t oldest = oldest_for_watcher(s);
  if (me.next < oldest) {
    runtime::Lagged lagged{oldest - me.next};
    me.next = oldest;
    s.trim();
    return runtime::RecvResult<Chunk>(lagged);
  }
  if (me.next < s.tail) {
    Chunk chunk = s.chunks[me.next - s.base];
    const bool was_first = me.next == s.base;
    ++me.next;
    if (was_first) s.trim();
    return runtime::RecvResult<Chunk>(std::in_place_index<0>, std::move(chunk));
  }
  if (s.closed) return runtime::RecvResult<Chunk>(runtime::Closed{});
  return std::nullopt;
}

std::optional<ClientResult> take_all(OutputState& s, OutputReader& me, Resume& resume) {
  // It asked: it reads, whether or not anything waits. A client with
  // nothing to take has not stopped.
  me.took = true;
  if (me.skipped > 0) {
    runtime::Lagged lagged{me.skipped};
    me.skipped = 0;
    me.took = true;
    me.behind = false;
    return ClientResult(lagged);
  }
  if (me.next < s.tail) {
    Batch batch(s.chunks.begin() + static_cast<std::ptrdiff_t>(me.next - s.base), s.chunks.end());
    me.next = s.tail;
    me.next_byte = s.bytes;
    me.took = true;
    me.behind = false;
    s.trim();
    resume = s.room_made();
    return ClientResult(std::move(batch));
  }
  if (s.closed) return ClientResult(runtime::Closed{});
  return std::nullopt;
}

// A watcher's wait test: a read it has not taken, or the close.
std::function<bool()> has_news(const OutputState& s, const OutputReader& me) {
  return [s = &s, me = &me] { return me->next < s->tail || s->closed; };
}

}  // namespace
}  // namespace detail

// ---- WatchReceiver

WatchReceiver::WatchReceiver(std::shared_ptr<detail::OutputState> state,
                             std::unique_ptr<detail::OutputReader> me)
    : state_(std::move(state)), me_(std::move(me)) {}
WatchReceiver::WatchReceiver(WatchReceiver&&) noexcept = default;
WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    detail::leave(state_, me_);
    state_ = std::move(other.state_);
    me_ = std::move(other.me_);
  }
  return *this;
}
WatchReceiver::~WatchReceiver() { detail::leave(state_, me_); }

boost::asio::awaitable<runtime::RecvResult<Chunk>> WatchReceiver::recv() {
  for (;;) {
    {
      std::lock_guard lock(state_->waiters->mutex);
      if (auto r = detail::take_one(*state_, *me_)) co_return std::move(*r);
    }
    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    std::function<bool()> ready = detail::has_news(*state_, *me_);
    co_await state_->waiters->wait(std::move(ready));
  }
}

boost::asio::awaitable<std::optional<runtime::RecvResult<Chunk>>> WatchReceiver::recv_within(
    std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->waiters->mutex);
      if (auto r = detail::take_one(*state_, *me_)) co_return std::move(*r);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    std::function<bool()> ready = detail::has_news(*state_, *me_);
    (void)co_await state_->waiters->wait_for(std::move(ready), left);
  }
}

runtime::TryRecvResult<Chunk> WatchReceiver::try_recv() {
  std::lock_guard lock(state_->waiters->mutex);
  if (auto r = detail::take_one(*state_, *me_)) {
    return std::visit([](auto&& v) -> runtime::TryRecvResult<Chunk> { return std::move(v); }, std::move(*r));
  }
  return runtime::Empty{};
}

std::size_t WatchReceiver::unread_bytes() const {
  std::lock_guard lock(state_->waiters->mutex);
  const detail::OutputState& s = *state_;
  if (me_->next < detail::oldest_for_watcher(s)) return SIZE_MAX;
  std::size_t bytes = 0;
  for (std::uint64_t i = me_->next; i < s.tail; ++i) bytes += s.chunks[i - s.base]->size();
  return bytes;
}

std::function<void()> WatchReceiver::take_on_news() {
  std::lock_guard lock(state_->waiters->mutex);
  if (!me_->on_news) return nullptr;
  --state_->parked;
  return std::exchange(me_->on_news, nullptr);
}

void WatchReceiver::on_news(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->waiters->mutex);
    detail::OutputState& s = *state_;
    if (me_->next >= s.tail && !s.closed) {
      if (!me_->on_news) ++s.parked;
      me_->on_news = std::move(fn);
      return;
    }
  }
  fn();
}

// ---- ClientReceiver

ClientReceiver::ClientReceiver(std::shared_ptr<detail::OutputState> state,
                               std::unique_ptr<detail::OutputReader> me)
    : state_(std::move(state)), me_(std::move(me)) {}
ClientReceiver::ClientReceiver(ClientReceiver&&) noexcept = default;
ClientReceiver& ClientReceiver::operator=(ClientReceiver&& other) noexcept {
  if (this != &other) {
    detail::leave(state_, me_);
    state_ = std::move(other.state_);
    me_ = std::move(other.me_);
  }
  return *this;
}
ClientReceiver::~ClientReceiver() { detail::leave(state_, me_); }

boost::asio::awaitable<ClientResult> ClientReceiver::recv() {
  for (;;) {
    detail::Resume resume;
    std::optional<ClientResult> r;
    {
      std::lock_guard lock(state_->waiters->mutex);
      r = detail::take_all(*state_, *me_, resume);
    }
    detail::call(resume);
    if (r) co_return std::move(*r);
    detail::OutputState* s = state_.get();
    detail::OutputReader* me = me_.get();
    std::function<bool()> ready = [s, me] { return me->next < s->tail || me->skipped > 0 || s->closed; };
    co_await s->waiters->wait(std::move(ready));
  }
}

TryClientResult ClientReceiver::try_recv() {
  detail::Resume resume;
  std::optional<ClientResult> r;
  {
    std::lock_guard lock(state_->waiters->mutex);
    r = detail::take_all(*state_, *me_, resume);
  }
  detail::call(resume);
  if (!r) return runtime::Empty{};
  return std::visit([](auto&& v) -> TryClientResult { return std::move(v); }, std::move(*r));
}

void ClientReceiver::still_reading() {
  std::lock_guard lock(state_->waiters->mutex);
  me_->took = true;
}

// ---- Output

Output::Output(std::size_t scrollback, std::size_t window, std::chrono::steady_clock::duration wake_gap)
    : state_(std::make_shared<detail::OutputState>(scrollback, window, wake_gap)) {}

Output::~Output() = default;

bool Output::append(std::string_view bytes, bool may_defer) {
  auto& s = *state_;
  if (bytes.empty()) return true;
  // Made before the lock when somebody listens: the copy is the costly part.
  Chunk chunk;
  if (s.reader_count.load(std::memory_order_relaxed) > 0) chunk = std::make_shared<const std::string>(bytes);
  runtime::detail::WaitList::Batch woken;
  std::vector<std::function<void()>> news;
  bool go_on;
  {
    std::lock_guard lock(s.waiters->mutex);
    s.scrollback.append(bytes);
    if (s.closed || s.readers.empty()) {
      s.paused = false;
      return true;
    }
    if (!chunk) chunk = std::make_shared<const std::string>(bytes);
    s.chunks.push_back(std::move(chunk));
    ++s.tail;
    s.bytes += bytes.size();
    s.skip_idle_behind();
    s.trim();  // what a skipped client or a watcher far behind held goes
    if (s.parked > 0) news = s.take_news();
    go_on = !s.held();
    s.paused = !go_on;
    const auto now = std::chrono::steady_clock::now();
    // Under streaming output every read would wake every waiting reader,
    // each on a thread of its own: reads that follow a wake closely wait
    // for the next, up to a bound. Output after a quiet spell (an echo),
    // a pause and a large backlog wake at once.
    const bool defer = may_defer && go_on && s.last_wake && now - *s.last_wake < s.wake_gap &&
                       s.unwoken_bytes + bytes.size() < kWakeBytes;
    if (defer) {
      s.wake_owed = true;
      s.unwoken_bytes += bytes.size();
    } else {
      woken = s.waiters->take_all();
      s.wake_owed = false;
      s.unwoken_bytes = 0;
      s.last_wake = now;
    }
  }
  woken.resume();  // outside the lock, so readers can take at once
  for (auto& fn : news) fn();
  return go_on;
}

bool Output::wake_owed() const {
  std::lock_guard lock(state_->waiters->mutex);
  return state_->wake_owed;
}

void Output::flush() {
  auto& s = *state_;
  runtime::detail::WaitList::Batch woken;
  {
    std::lock_guard lock(s.waiters->mutex);
    if (!s.wake_owed) return;
    woken = s.waiters->take_all();
    s.wake_owed = false;
    s.unwoken_bytes = 0;
    s.last_wake = std::chrono::steady_clock::now();
  }
  woken.resume();
}

void Output::tick(std::chrono::steady_clock::time_point now) {
  auto& s = *state_;
  runtime::detail::WaitList::Batch woken;
  detail::Resume resume;
  // The connections are asked outside the lock (a system call each); a
  // client that leaves meanwhile is no longer among the readers below, and
  // the probes held here keep their identity from going to a newcomer.
  std::vector<std::shared_ptr<const DeliveryProbe>> probes;
  {
    std::lock_guard lock(s.waiters->mutex);
    if (s.paused && !s.closed) {
      for (const detail::OutputReader* r : s.readers) {
        if (r->probe) probes.push_back(r->probe);
      }
    }
  }
  std::vector<std::optional<Delivery>> looks;
  looks.reserve(probes.size());
  for (const auto& probe : probes) looks.push_back((*probe)());
  {
    std::lock_guard lock(s.waiters->mutex);
    if (s.paused && !s.closed) {
      // Paused: every client that paces is full. Those that took nothing
      // for the stall time have stopped.
      bool skipped = false;
      for (detail::OutputReader* r : s.readers) {
        if (!r->client) continue;
        const std::optional<Delivery>* look = nullptr;
        for (std::size_t i = 0; i < probes.size(); ++i) {
          if (probes[i] == r->probe) look = &looks[i];
        }
        bool reads = r->took || !r->idle_since;
        if (look && *look) {
          const Delivery& d = **look;
          // Any byte taken says it reads. Nothing waiting at the client
          // says nothing of it: the core has not sent what it holds yet.
          if (r->taken_at_look != d.taken || d.waiting == 0) reads = true;
          r->taken_at_look = d.taken;
        }
        if (reads) r->idle_since = now;
        r->took = false;
        r->stopped_looks = reads ? 0 : r->stopped_looks + 1;
        if (look && *look && r->stopped_looks < kStallLooks) continue;
        if (!s.paces(*r) || !s.full(*r) || now - *r->idle_since < kStall) continue;
        s.skip(*r);
        skipped = true;
      }
      if (skipped) {
        s.trim();
        woken = s.waiters->take_all();
      }
    }
    // Also when not paused here: the reader asks, so it waits for a resume.
    if (!s.held()) {
      s.paused = false;
      resume = s.resume;
    }
  }
  woken.resume();
  detail::call(resume);
}

void Output::set_resume(std::function<void()> resume) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(resume));
  std::lock_guard lock(state_->waiters->mutex);
  state_->resume = std::move(shared);
}

Subscription Output::subscribe() {
  auto me = std::make_unique<detail::OutputReader>();
  std::lock_guard lock(state_->waiters->mutex);
  state_->add(me.get());
  return Subscription{WatchReceiver(state_, std::move(me)), state_->scrollback.snapshot()};
}

Attachment Output::attach(DeliveryProbe probe) {
  auto me = std::make_unique<detail::OutputReader>();
  me->client = true;
  if (probe) me->probe = std::make_shared<const DeliveryProbe>(std::move(probe));
  std::lock_guard lock(state_->waiters->mutex);
  state_->add(me.get());
  return Attachment{ClientReceiver(state_, std::move(me)), state_->scrollback.snapshot_from_line()};
}

Attachment Output::reattach(DeliveryProbe probe) {
  auto me = std::make_unique<detail::OutputReader>();
  me->client = true;
  if (probe) me->probe = std::make_shared<const DeliveryProbe>(std::move(probe));
  me->behind = true;
  std::lock_guard lock(state_->waiters->mutex);
  state_->add(me.get());
  return Attachment{ClientReceiver(state_, std::move(me)), state_->scrollback.snapshot_from_line()};
}

void Output::close() {
  auto& s = *state_;
  runtime::detail::WaitList::Batch woken;
  detail::Resume resume;
  std::vector<std::function<void()>> news;
  {
    std::lock_guard lock(s.waiters->mutex);
    if (s.closed) return;
    s.closed = true;
    woken = s.waiters->take_all();
    news = s.take_news();
    // Nobody holds the reader back any more.
    if (s.paused) resume = s.resume;
    s.paused = false;
  }
  woken.resume();
  detail::call(resume);
  for (auto& fn : news) fn();
}

std::string Output::snapshot() const {
  std::lock_guard lock(state_->waiters->mutex);
  return state_->scrollback.snapshot();
}

std::string Output::tail(std::size_t max_bytes) const {
  std::lock_guard lock(state_->waiters->mutex);
  return state_->scrollback.tail(max_bytes);
}

}  // namespace kelvo::pty
