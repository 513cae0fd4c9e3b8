// A terminal's output on its way out: the scrollback, the reads not yet
// taken by every reader, and two kinds of reader.
//
//   Output out;
//   auto client = out.attach();            // a terminal client: paces, or is skipped
//   auto watch = out.subscribe();          // a watcher: lossy
//   bool go_on = out.append(bytes);        // the terminal's reader
//   auto r = co_await client.receiver.recv();  // Batch, Lagged or Closed
//
// Watchers (agent helpers, log tails) never hold the terminal back: one that
// falls more than `kWatcherLag` reads or `kWatcherLagBytes` bytes behind
// gets `runtime::Lagged` with the number it missed and goes on with the
// oldest read it may still have. So a watcher that looks now and then (an
// agent's screen) holds at most about a megabyte of a flood, not a
// thousand full reads.
//
// Terminal clients get every read, in order, while they keep reading: each
// wait gives every read waiting (a `Batch`). A client holding `window`
// unread bytes is full. Reading pauses while every client is full, or while
// one holds `kLagWindows` windows: `append` returns false and the
// terminal's reader must stop reading (the child then waits, as in any
// terminal) until `resume` is called, which a take that lifts the hold
// does. So the fastest client paces the terminal while the others keep
// within a few windows of it, and a client that reads, however slowly,
// loses nothing: the others wait for it rather than leave it a hole. While
// reading is paused, `tick` (called every so often by the paused reader)
// skips each client that stopped to the newest output: its next wait gives
// `runtime::Lagged` with the number of reads it missed, and the batches
// after it go on from there without a gap. A client attached with a
// `DeliveryProbe` (its connection's own count of what the far end took)
// has stopped when every look for `kStall` (and `kStallLooks` looks at
// least) found bytes waiting for it and none taken since the look before:
// a client that takes any byte, however slowly or however late the core
// or the client get to run, is never skipped, nor is one whose connection
// holds nothing (the core, not the client, is behind then). A client
// without a probe has stopped when it
// took nothing for `kStall` (neither a batch nor, `still_reading`, a part
// of the last one). So a client that stopped reading holds the others (and
// the child) back for that long at most, and holds at most `kLagWindows`
// windows of output. A skipped client paces nothing until it takes again.
// With no client, reading never pauses.
//
// `subscribe` and `attach` take the scrollback and register the reader under
// the lock `append` holds, so a reader sees every byte after its snapshot
// exactly once. After `close` (the output has ended, or the runtime is
// going), readers get what they have not taken, then `runtime::Closed`;
// `append` then keeps the scrollback only and wakes nobody. A watcher may
// also park (`on_news`): a callback instead of a waiting task. Reads are held
// only while some reader has not taken them: with no reader, nothing but
// the scrollback is kept.
//
// Thread safety: every member may be called from any thread; one lock (the
// wait list's) guards everything. `resume` is called outside that lock. A
// receiver must not be used by two tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/pty/scrollback.h"
#include "core/runtime/broadcast.h"

namespace kelvo::pty {

// One read of the terminal, exactly as read.
using Chunk = std::shared_ptr<const std::string>;
// Every read a terminal client had waiting, oldest first; never empty.
using Batch = std::vector<Chunk>;

namespace detail {
struct OutputState;
struct OutputReader;
}  // namespace detail

// A watcher's end: one read at a time.
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&&) noexcept;
  WatchReceiver& operator=(WatchReceiver&&) noexcept;
  ~WatchReceiver();

  // The next read, `Lagged` after falling behind, or `Closed`; suspends
  // while there is nothing. Cancellable like any Asio operation.
  boost::asio::awaitable<runtime::RecvResult<Chunk>> recv();
  // Like `recv`, but nothing (an empty optional) once `limit` passed with
  // nothing to take.
  boost::asio::awaitable<std::optional<runtime::RecvResult<Chunk>>> recv_within(
      std::chrono::steady_clock::duration limit);
  // Like `recv` without waiting: `Empty` when nothing is there yet.
  runtime::TryRecvResult<Chunk> try_recv();
  // The bytes of the reads waiting to be taken; SIZE_MAX when some were
  // dropped for this watcher (its next take is `Lagged`).
  std::size_t unread_bytes() const;
  // Takes back a callback `on_news` left and that was not called yet
  // (empty when there is none), e.g. to hand it to a new receiver.
  std::function<void()> take_on_news();
  // Calls `fn` once as soon as `recv` would not suspend (a read to take, or
  // the close): at once, on the caller's thread, when that is so already;
  // else on the thread that appends the next read or closes the output,
  // outside the lock, so `fn` must be cheap and never block (hand the work
  // to a task). Nothing waits meanwhile: a watcher with nothing to do costs
  // this callback and no task. A later call replaces a callback not called
  // yet; the receiver's end drops it uncalled. Not beside a `recv` of the
  // same receiver.
  void on_news(std::function<void()> fn);

 private:
  friend class Output;
  WatchReceiver(std::shared_ptr<detail::OutputState> state, std::unique_ptr<detail::OutputReader> me);

  std::shared_ptr<detail::OutputState> state_;
  std::unique_ptr<detail::OutputReader> me_;
};

// What a client's connection says of the bytes sent on it, counted where
// the core's scheduling does not reach (the kernel): `taken`, all the
// bytes the far end has taken so far (only grows), and `waiting`, those
// handed to the connection and not taken yet.
struct Delivery {
  std::uint64_t taken = 0;
  std::uint64_t waiting = 0;
};
// Asked by `Output::tick` on the terminal's reader thread, outside the
// output's lock, so it must be safe on any thread and must not block;
// nothing when the connection cannot tell (it has closed).
using DeliveryProbe = std::function<std::optional<Delivery>()>;

using ClientResult = std::variant<Batch, runtime::Lagged, runtime::Closed>;
using TryClientResult = std::variant<Batch, runtime::Lagged, runtime::Closed, runtime::Empty>;

// A terminal client's end: everything waiting at once.
class ClientReceiver {
 public:
  ClientReceiver(ClientReceiver&&) noexcept;
  ClientReceiver& operator=(ClientReceiver&&) noexcept;
  ~ClientReceiver();  // a client that leaves holds nothing back any more

  // Every read waiting, `Lagged` once after being skipped ahead (the
  // following batches start at the output after the skip), or `Closed` once the
  // output has ended and everything was taken. Suspends while there is
  // nothing. Cancellable like any Asio operation.
  boost::asio::awaitable<ClientResult> recv();
  // Like `recv` without waiting: `Empty` when nothing is there yet.
  TryClientResult try_recv();
  // The client took part of the last batch (its socket took a frame of
  // it): a client busy sending a large batch to a slow reader has not
  // stopped, though it does not ask for the next one yet.
  void still_reading();

 private:
  friend class Output;
  ClientReceiver(std::shared_ptr<detail::OutputState> state, std::unique_ptr<detail::OutputReader> me);

  std::shared_ptr<detail::OutputState> state_;
  std::unique_ptr<detail::OutputReader> me_;
};

struct Subscription {
  WatchReceiver receiver;  // the output after the snapshot
  std::string snapshot;    // the scrollback at subscription time
};

struct Attachment {
  ClientReceiver receiver;  // the output after the snapshot
  // The scrollback at attach time, from a line start
  // (`Scrollback::snapshot_from_line`): a terminal shown it starts clean.
  std::string snapshot;
};

class Output {
 public:
  static constexpr std::size_t kWatcherLag = 1024;  // reads
  // Twice the default scrollback: a watcher further behind than that
  // learns no more from the reads than from the scrollback.
  static constexpr std::size_t kWatcherLagBytes = std::size_t{1} << 20;  // 1 MiB
  // Unread bytes at which a client is full. Large enough that a client's
  // writer always finds a frame's worth waiting while the reader refills.
  static constexpr std::size_t kClientWindow = std::size_t{1} << 20;  // 1 MiB
  // Windows of unread output at which a client holds the others until it
  // takes. Clients that read at the same speed drift apart by a window or
  // so as they are scheduled; more than that is a client that does not
  // keep up, and the others wait for it.
  static constexpr std::size_t kLagWindows = 4;
  static constexpr std::chrono::milliseconds kStall{2000};
  // Looks in a row that a client with a probe must be seen stopped at, as
  // well as for `kStall`: a core starved for longer than that looks late,
  // and its first look after must not judge the client alone.
  static constexpr int kStallLooks = 4;
  // Deferred wakes (see `append`): at most this late, and this much output.
  static constexpr std::chrono::microseconds kWakeGap{1000};
  static constexpr std::size_t kWakeBytes = std::size_t{64} << 10;

  explicit Output(std::size_t scrollback = Scrollback::kDefaultCapacity,
                  std::size_t window = kClientWindow,
                  std::chrono::steady_clock::duration wake_gap = kWakeGap);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The terminal's reader: one read. False when reading must pause. With
  // `may_defer`, the readers may be woken later, by `flush`, when this read
  // comes within `kWakeGap` of the last wake and less than `kWakeBytes` went
  // unwoken since: the caller must then call `flush` within about
  // `kWakeGap` whenever `wake_owed` says so.
  bool append(std::string_view bytes, bool may_defer = false);
  // Whether readers wait for a wake `append` deferred.
  bool wake_owed() const;
  // Wakes the readers a deferred wake is owed to; nothing when none is.
  void flush();
  // The terminal's reader, now and then while paused: skips clients that
  // stopped (see above) and calls `resume` when reading may go on.
  void tick(std::chrono::steady_clock::time_point now);
  // Called (outside the lock, from whichever thread made room) when paused
  // reading may go on; possibly more than once.
  void set_resume(std::function<void()> resume);

  Subscription subscribe();
  // `probe`, when set, is how the client's connection tells whether it
  // still takes bytes (see above).
  Attachment attach(DeliveryProbe probe = {});
  // `attach` for a client that was skipped and starts over: like the
  // receiver it replaces, it paces nothing (nor holds anyone) until its
  // first take, so a client that is still stalled does not hold the others
  // again while its snapshot waits to be sent.
  Attachment reattach(DeliveryProbe probe = {});

  // Readers get `Closed` after what they have; from now on `append` and
  // `tick` wake nobody. Idempotent.
  void close();

  std::string snapshot() const;
  std::string tail(std::size_t max_bytes) const;

 private:
  std::shared_ptr<detail::OutputState> state_;
};

}  // namespace kelvo::pty
