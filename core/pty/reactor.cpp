#include "core/pty/reactor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/os_error.h"
#include "core/pty/proc.h"
#include "core/pty/proc_internal.h"

namespace kelvo::pty::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A registration's tag: the low bit of the record's address tells the
// child's pidfd from the terminal; zero is the mailbox's eventfd.
constexpr std::uint64_t kPidfdTag = 1;
constexpr int kMaxEvents = 64;

}  // namespace

void write_all_ignoring_errors(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct Reactor::Terminal {
  std::weak_ptr<Proc> proc;
  std::shared_ptr<Input> input;
  std::shared_ptr<ExitState> exit;
  UniqueFd io;
  UniqueFd log;
  UniqueFd pidfd;
  // Output read and not yet in the log: written after the first round
  // that does not read the terminal, when it reaches `kLogBatch`, and
  // before reading pauses or the terminal drains.
  std::string log_pending;

  // Requests of other threads, taken by the reactor.
  std::atomic<bool> resume_wanted{false};
  std::atomic<bool> input_waiting{false};
  std::atomic<bool> posted{false};  // in the mailbox
  // Set once `serve` has handed the descriptors over. Requests that come
  // before (the process is findable a moment earlier) wait for it.
  std::atomic<bool> served{false};

  // The reactor thread's own.
  std::uint32_t interest = 0;  // registered for `io`; 0: not registered
  bool paused = false;
  bool test_paused = false;  // the pause came from `test_hooks.pause`
  bool owed = false;  // in `owing_`: its listeners wait for a deferred wake
  bool logging = false;  // in `logging_`: `log_pending` holds output
  std::uint64_t log_round = 0;  // the round of the last read into `log_pending`
  Clock::time_point owed_since{};
  bool want_room = false;  // a write waits for room in the input queue
  bool drained = false;
  bool exited = false;
  bool ticking = false;  // in `ticking_`
  bool removed = false;
  Clock::time_point next_tick{};
};

// What other threads hand the reactor. Shared with the processes (their
// `on_resume_` and input wake-up), so it may outlive the reactor: once
// closed, requests are dropped.
struct Reactor::Mailbox {
  UniqueFd event;
  std::mutex mutex;  // guards everything below
  std::vector<std::shared_ptr<Terminal>> posted;
  bool stop = false;
  bool closed = false;

  void ring() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(event.get(), &one, sizeof one);
    (void)ignored;
  }

  // Asks the reactor to look at `t`'s requests, once however often asked.
  void post(const std::weak_ptr<Terminal>& weak, std::atomic<bool> Terminal::*request) {
    auto t = weak.lock();
    if (!t) return;
    (t.get()->*request).store(true);
    if (t->posted.exchange(true)) return;
    bool first;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      first = posted.empty();
      posted.push_back(std::move(t));
    }
    if (first) ring();
  }
};

Reactor::Reactor() = default;

Reactor::~Reactor() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->stop = true;
  }
  mailbox_->ring();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // cannot happen by design; never join oneself
  } else {
    thread_.join();
  }
}

Result<void> Reactor::start() {
  if (thread_.joinable()) return ok();
  if (!epoll_) {
    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return os_error(errno);
  }
  if (!mailbox_) {
    UniqueFd event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) return os_error(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event.get(), &ev) != 0) return os_error(errno);
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->event = std::move(event);
    mailbox_ = std::move(mailbox);
  }
  if (!buffer_) buffer_ = std::make_unique<char[]>(Proc::kReadSize);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  }
  // Named for debuggers and `ps`.
  pthread_setname_np(thread_.native_handle(), "pty-reactor");
  return ok();
}

Result<std::shared_ptr<Reactor::Terminal>> Reactor::prepare(const std::shared_ptr<Proc>& proc) {
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(mutex_);
    if (auto started = start(); !started) return std::move(started).error();
    mailbox = mailbox_;
  }
  auto t = std::make_shared<Terminal>();
  t->proc = proc;
  t->input = proc->input_;
  t->exit = proc->exit_;
  std::weak_ptr<Terminal> weak = t;
  proc->on_resume_ = [mailbox, weak] { mailbox->post(weak, &Terminal::resume_wanted); };
  proc->output_.set_resume(proc->on_resume_);
  t->input->wake_writer = [mailbox, weak] { mailbox->post(weak, &Terminal::input_waiting); };
  return t;
}

Result<void> Reactor::serve(std::shared_ptr<Terminal> t, UniqueFd io, UniqueFd log, UniqueFd pidfd) {
  t->io = std::move(io);
  t->log = std::move(log);
  t->pidfd = std::move(pidfd);
  t->interest = EPOLLIN;
  const auto key = reinterpret_cast<std::uint64_t>(t.get());
  std::lock_guard lock(mutex_);
  // In the table before the first event, which may come at once.
  auto [it, added] = terminals_.emplace(t.get(), t);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, t->io.get(), &ev) != 0) {
    int err = errno;
    terminals_.erase(it);
    return os_error(err);
  }
  ev.data.u64 = key | kPidfdTag;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, t->pidfd.get(), &ev) != 0) {
    int err = errno;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, t->io.get(), nullptr);
    terminals_.erase(it);
    return os_error(err);
  }
  t->served.store(true);
  if (t->input_waiting.load() || t->resume_wanted.load()) mailbox_->post(t, &Terminal::input_waiting);
  return ok();
}

void Reactor::run() {
  epoll_event events[kMaxEvents];
  std::vector<std::shared_ptr<Terminal>> batch;
  while (true) {
    int n = epoll_wait(epoll_.get(), events, kMaxEvents, timeout_ms(Clock::now()));
    if (n < 0 && errno != EINTR) break;  // the set itself is broken: nothing left to serve
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == 0) {
        std::uint64_t count;
        ssize_t ignored = read(mailbox_->event.get(), &count, sizeof count);
        (void)ignored;
        continue;
      }
      auto* t = reinterpret_cast<Terminal*>(key & ~kPidfdTag);
      if (t->removed) continue;
      if (key & kPidfdTag) {
        on_exit(*t);
      } else {
        on_io(*t, events[i].events);
      }
    }
    // After the round, so that a resume asked for while `on_output` decided
    // to pause finds the pause applied.
    const bool stop = take_requests(batch);
    for (auto& t : batch) {
      t->posted.store(false);
      if (t->removed || !t->served.load()) continue;
      if (t->resume_wanted.exchange(false)) resume(*t);
      if (t->input_waiting.exchange(false)) write_input(*t);
    }
    batch.clear();
    if (!owing_.empty()) flush_owed(Clock::now(), n == 0);
    // After the wakes: the listeners read while the log is written.
    if (!logging_.empty()) write_logs();
    ++round_;
    if (!ticking_.empty()) tick(Clock::now());
    forget_removed();
    if (stop) break;
  }
  tear_down();
}

bool Reactor::take_requests(std::vector<std::shared_ptr<Terminal>>& batch) {
  std::lock_guard lock(mailbox_->mutex);
  batch.swap(mailbox_->posted);
  return mailbox_->stop;
}

void Reactor::on_io(Terminal& t, std::uint32_t events) {
  if (events & (EPOLLHUP | EPOLLERR)) {
    // Nothing holds the terminal's other side any more: whatever is still
    // queued, or written from now on, reaches no one. No write is tried:
    // the kernel tells the hang-up a moment before the last holder's close
    // is done, and a write in between is taken as if the program would
    // read it.
    if (!t.drained) t.input->hang_up();
    t.want_room = false;
    update_interest(t);
  } else if (events & EPOLLOUT) {
    write_input(t);
  }
  if (!t.drained && (t.interest & EPOLLIN) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    read_once(t);
  }
}

void Reactor::read_once(Terminal& t) {
  char* buf = buffer_.get();
  ssize_t n;
  do {
    n = read(t.io.get(), buf, Proc::kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    drain(t);
    return;
  }
  const auto size = static_cast<std::size_t>(n);
  if (t.log) {
    // Not written here: a write per read puts the file system between
    // this read and the next one, and the listeners' wake, for every terminal.
    t.log_pending.append(buf, size);
    t.log_round = round_;
    if (!t.logging) {
      t.logging = true;
      logging_.push_back(&t);
    }
    if (t.log_pending.size() >= kLogBatch) write_log(t, /*release=*/false);
  }
  auto proc = t.proc.lock();
  // Nobody holds the process any more: the output only has to be taken, so
  // that the child never blocks on a full terminal.
  if (!proc) return;
  bool go_on = proc->on_output(buf, size);
  t.test_paused = false;
  if (go_on && test_hooks.pause) {
    go_on = !test_hooks.pause(*proc, proc->on_resume_);
    t.test_paused = !go_on;
  }
  if (!go_on) {
    pause(t);
  } else if (!t.owed && proc->output_wake_owed()) {
    t.owed = true;
    t.owed_since = Clock::now();
    owing_.push_back(&t);
  }
}

void Reactor::write_input(Terminal& t) {
  if (t.drained) return;  // the input was hung up with the drain
  t.want_room = t.input->flush(t.io.get());
  update_interest(t);
}

void Reactor::on_exit(Terminal& t) {
  const pid_t pid = t.exit->pid;
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == 0) return;  // not exited after all
  const int code = r != 0 ? -1 : info.si_code == CLD_EXITED ? info.si_status : 1;
  std::vector<std::function<void(int)>> told;
  {
    std::lock_guard lock(t.exit->waiters->mutex);
    t.exit->code = code;
    t.exit->waiters->wake_all();
    told.swap(t.exit->on_exit);
    t.exit->telling = !told.empty();
  }
  if (!told.empty()) {
    for (auto& fn : told) fn(code);
    told.clear();
    {
      std::lock_guard lock(t.exit->waiters->mutex);
      t.exit->telling = false;
    }
    t.exit->told.notify_all();
  }
  if (r == 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, t.pidfd.get(), nullptr);
  t.pidfd.reset();
  t.exited = true;
  if (auto proc = t.proc.lock()) proc->on_exited();
  if (t.drained) remove(t);
}

void Reactor::drain(Terminal& t) {
  t.drained = true;
  t.paused = false;
  t.want_room = false;
  update_interest(t);
  t.io.reset();
  write_log(t);  // before the output closes: its listeners may read the log then
  t.log.reset();
  if (auto proc = t.proc.lock()) {
    proc->on_drained();
  } else {
    t.input->hang_up();
  }
  if (t.exited) remove(t);
}

void Reactor::pause(Terminal& t) {
  write_log(t, /*release=*/false);  // a paused terminal's log holds what was read
  t.paused = true;
  t.next_tick = Clock::now() + kPausedTick;
  update_interest(t);
  if (!t.ticking) {
    t.ticking = true;
    ticking_.push_back(&t);
  }
}

void Reactor::resume(Terminal& t) {
  if (!t.paused) return;
  t.paused = false;
  update_interest(t);  // `tick` lets go of it
}

// The events `t.io` is to be registered for.
std::uint32_t Reactor::wanted(const Terminal& t) {
  std::uint32_t want = 0;
  if (t.io && !t.drained) {
    if (!t.paused) want |= EPOLLIN;
    if (t.want_room) want |= EPOLLOUT;
  }
  return want;
}

void Reactor::update_interest(Terminal& t) {
  const std::uint32_t want = wanted(t);
  if (want == t.interest) return;
  // Without interest the descriptor leaves the set: a hung-up terminal
  // would otherwise report EPOLLHUP over and over while paused.
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = reinterpret_cast<std::uint64_t>(&t);
  const int op = want == 0 ? EPOLL_CTL_DEL : t.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_.get(), op, t.io.get(), &ev) == 0 || op == EPOLL_CTL_DEL) {
    t.interest = want;
    return;
  }
  // Out of kernel memory for the set: retried on the next tick.
  if (!t.ticking) {
    t.ticking = true;
    t.next_tick = Clock::now() + kPausedTick;
    ticking_.push_back(&t);
  }
}

void Reactor::flush_owed(Clock::time_point now, bool idle) {
  std::erase_if(owing_, [&](Terminal* t) {
    if (t->removed) return true;
    if (!idle && now - t->owed_since < Output::kWakeGap) return false;
    t->owed = false;
    if (auto proc = t->proc.lock()) proc->flush_output();
    return true;
  });
}

void Reactor::write_log(Terminal& t, bool release) {
  if (t.log && !t.log_pending.empty()) {
    write_all_ignoring_errors(t.log.get(), t.log_pending.data(), t.log_pending.size());
  }
  if (release) {
    std::string().swap(t.log_pending);  // an idle terminal keeps no buffer
  } else {
    t.log_pending.clear();
  }
}

void Reactor::write_logs() {
  std::erase_if(logging_, [&](Terminal* t) {
    // A terminal read in this round is likely to be read in the next one
    // too: its log waits for more (up to `kLogBatch`).
    if (!t->removed && t->log_round == round_) return false;
    t->logging = false;
    if (!t->removed) write_log(*t);
    return true;
  });
}

int Reactor::timeout_ms(Clock::time_point now) const {
  // Output waits for the log: written as soon as nothing else is ready.
  if (!logging_.empty()) return 0;
  if (ticking_.empty() && owing_.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (const Terminal* t : ticking_) next = std::min(next, t->next_tick);
  for (const Terminal* t : owing_) next = std::min(next, t->owed_since + Output::kWakeGap);
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, kPausedTick.count()));
}

void Reactor::tick(Clock::time_point now) {
  // Callbacks may pause or resume others; work on a copy.
  std::vector<Terminal*> due;
  for (Terminal* t : ticking_) {
    if (t->next_tick <= now) due.push_back(t);
  }
  for (Terminal* t : due) {
    if (t->removed) continue;
    t->next_tick = now + kPausedTick;
    update_interest(*t);
    if (!t->paused) continue;
    if (auto proc = t->proc.lock()) {
      // A pause a test forced is the test's to end: the output side
      // would see no full client and resume at once.
      if (!t->test_paused) proc->on_paused_tick(now);
      if (test_hooks.paused_tick) test_hooks.paused_tick(*proc);
    }
  }
  std::erase_if(ticking_, [](Terminal* t) {
    const bool keep = t->paused || wanted(*t) != t->interest;
    if (!keep) t->ticking = false;
    return !keep;
  });
}

void Reactor::remove(Terminal& t) {
  if (t.removed) return;
  t.removed = true;
  if (t.ticking) std::erase(ticking_, &t);
  t.ticking = false;
  // Its descriptors close now; the record itself goes after this round,
  // whose later events may still name it.
  t.io.reset();
  write_log(t);
  t.log.reset();
  t.pidfd.reset();
  removed_.push_back(&t);
}

void Reactor::forget_removed() {
  if (removed_.empty()) return;
  std::erase_if(owing_, [](Terminal* t) { return t->removed; });
  std::erase_if(logging_, [](Terminal* t) { return t->removed; });
  std::vector<std::shared_ptr<Terminal>> records;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    for (Terminal* t : removed_) {
      auto it = terminals_.find(t);
      if (it == terminals_.end()) continue;
      records.push_back(std::move(it->second));
      terminals_.erase(it);
    }
  }
  removed_.clear();
}

void Reactor::tear_down() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->closed = true;
    mailbox_->posted.clear();
  }
  std::vector<std::shared_ptr<Terminal>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, t] : terminals_) left.push_back(t);
  }
  for (auto& t : left) {
    // A child that has exited already is reaped, not left a zombie.
    if (!t->exited && !t->removed) on_exit(*t);
    t->input->close();
    remove(*t);
  }
  forget_removed();
}

}  // namespace kelvo::pty::detail
