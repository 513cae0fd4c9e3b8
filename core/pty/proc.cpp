#include "core/pty/proc.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/process/group_kill.h"
#include "core/pty/proc_internal.h"

namespace kelvo::pty {
namespace detail {

namespace {

// Gives a queued write its outcome and wakes whoever awaits it.
void finish(WriteDone& done, Result<void> result) {
  std::lock_guard lock(done.waiters->mutex);
  if (done.done) return;
  done.result = std::move(result);
  done.done = true;
  done.waiters->wake_all();
  done.finished.notify_all();
}

Error input_closed() { return Error::invalid("process input is closed"); }

// The terminal refused the bytes: its program is gone (EIO once nothing
// holds the terminal any more), which the caller is told as it is, not a
// failure of the core's.
Error write_failed(int errnum) { return Error::invalid(os_error_text(errnum)); }

}  // namespace

Result<std::shared_ptr<WriteDone>> Input::submit(std::string bytes, bool blocking) {
  auto done = std::make_shared<WriteDone>();
  bool first;
  {
    std::lock_guard lock(mutex);
    if (closed || (abandoned && !blocking)) return input_closed();
    if (hung_up) {
      finish(*done, write_failed(EIO));
      return done;
    }
    // A blocking write holds its caller, not the queue's memory, so only
    // the writes that return at once are bounded.
    if (!blocking && bytes.size() > Proc::kMaxInputBacklog - std::min(backlog, Proc::kMaxInputBacklog)) {
      return Error::conflict(std::string(Proc::kInputBacklogged));
    }
    first = queue.empty();
    backlog += bytes.size();
    queue.push_back(Pending{std::move(bytes), 0, done, blocking});
  }
  // A queue that had work already is the reactor's to go on with.
  if (first && wake_writer) wake_writer();
  return done;
}

void Input::close() {
  std::lock_guard lock(mutex);
  closed = true;
  for (auto& w : queue) finish(*w.done, input_closed());
  queue.clear();
  backlog = 0;
}

void Input::hang_up() {
  std::lock_guard lock(mutex);
  hung_up = true;
  for (auto& w : queue) finish(*w.done, write_failed(EIO));
  queue.clear();
  backlog = 0;
}

void Input::abandon() {
  std::lock_guard lock(mutex);
  abandoned = true;
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->blocking) {
      ++it;
      continue;
    }
    finish(*it->done, input_closed());
    backlog -= it->bytes.size();
    it = queue.erase(it);
  }
}

bool Input::flush(int fd) {
  std::lock_guard lock(mutex);
  while (!queue.empty()) {
    Pending& w = queue.front();
    if (w.written < w.bytes.size()) {
      ssize_t n = ::write(fd, w.bytes.data() + w.written, w.bytes.size() - w.written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) {
        finish(*w.done, write_failed(errno));
        backlog -= w.bytes.size();
        queue.pop_front();
        continue;
      }
      w.written += static_cast<std::size_t>(n);
      if (w.written < w.bytes.size()) continue;
    }
    finish(*w.done, ok());
    backlog -= w.bytes.size();
    queue.pop_front();
  }
  return false;
}

}  // namespace detail

Proc::Proc(std::string id, std::string kind, int master, pid_t pid, TermSize size)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      pid_(pid),
      master_(master),
      size_(size),
      input_(std::make_shared<detail::Input>()),
      exit_(std::make_shared<detail::ExitState>(pid)) {}

Proc::~Proc() {
  if (master_ >= 0) close(master_);
  if (auto table = table_.lock()) {
    std::lock_guard lock(table->mutex);
    auto it = table->procs.find(id_);
    if (it != table->procs.end() && it->second.weak.expired()) table->procs.erase(it);
  }
}

std::string Proc::recent_output() const {
  return lossy_utf8(output_.snapshot());
}

std::string Proc::recent_output(std::size_t max_bytes) const {
  // At most three of the copied bytes can belong to a character (or a broken
  // sequence) that begins before them and repair differently on their own;
  // from there on the repair is the same as the whole scrollback's. Three
  // spare bytes thus make this tail equal to the whole text's tail.
  constexpr std::size_t kSpare = 3;
  const std::size_t want =
      max_bytes > std::numeric_limits<std::size_t>::max() - kSpare ? max_bytes : max_bytes + kSpare;
  const std::string text = lossy_utf8(output_.tail(want));
  return std::string(utf8_tail(text, max_bytes));
}

Subscription Proc::subscribe() { return output_.subscribe(); }

Attachment Proc::attach(DeliveryProbe probe) { return output_.attach(std::move(probe)); }
Attachment Proc::reattach(DeliveryProbe probe) { return output_.reattach(std::move(probe)); }

Result<void> Proc::write(std::string_view bytes) {
  auto submitted = input_->submit(std::string(bytes), true);
  if (!submitted) return std::move(submitted).error();
  detail::WriteDone& done = **submitted;
  std::unique_lock lock(done.waiters->mutex);
  done.finished.wait(lock, [&] { return done.done; });
  return done.result;
}

Result<void> Proc::write_queued(std::string bytes) {
  auto submitted = input_->submit(std::move(bytes), false);
  if (!submitted) return std::move(submitted).error();
  return ok();
}

boost::asio::awaitable<Result<void>> Proc::write_async(std::string bytes) {
  auto submitted = input_->submit(std::move(bytes), false);
  if (!submitted) co_return std::move(submitted).error();
  std::shared_ptr<detail::WriteDone> done = std::move(*submitted);
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  std::function<bool()> finished = [done] { return done->done; };
  co_await done->waiters->wait(std::move(finished));
  std::lock_guard lock(done->waiters->mutex);
  co_return done->result;
}

Result<void> Proc::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(master_mutex_);
  if (master_ < 0) return ok();
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return os_error(errno);
  size_ = TermSize{cols, rows};
  return ok();
}

TermSize Proc::size() const {
  std::lock_guard lock(master_mutex_);
  return size_;
}

std::optional<int> Proc::exit_code() const {
  std::lock_guard lock(exit_->waiters->mutex);
  return exit_->code;
}

boost::asio::awaitable<int> Proc::wait() {
  std::shared_ptr<detail::ExitState> exit = exit_;
  std::function<bool()> exited = [exit] { return exit->code.has_value(); };  // see write_async
  co_await exit->waiters->wait(std::move(exited));
  std::lock_guard lock(exit->waiters->mutex);
  co_return exit->code.value_or(-1);
}

void Proc::on_exit(std::function<void(int)> fn) {
  int code = 0;
  {
    std::lock_guard lock(exit_->waiters->mutex);
    if (!exit_->code) {
      if (!exit_->abandoned) exit_->on_exit.push_back(std::move(fn));
      return;
    }
    code = *exit_->code;
  }
  fn(code);
}

void Proc::kill() {
  // Input first: pending writes then fail as closed, never with the hang-up
  // that the signals below may cause first.
  input_->close();
  bool running;
  {
    std::lock_guard lock(exit_->waiters->mutex);
    running = !exit_->code.has_value();
    if (running) {
      ::kill(-pid_, SIGTERM);  // the whole process group
      ::kill(pid_, SIGHUP);
    }
  }
  bool lingering = false;
  if (!running) {
    // The leader is gone, but members of its group that still hold the
    // terminal outlive it (they ignored the hangup its exit sent). A group
    // id is not reused while a member lives, so the group is still ours.
    std::lock_guard lock(out_mutex_);
    lingering = !drained_ && process::group_alive(pid_);
    if (lingering) ::kill(-pid_, SIGTERM);
  }
  if (running || lingering) process::follow_up_group_kill(pid_, process::kGroupKillGrace);
  std::lock_guard lock(master_mutex_);
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

bool Proc::on_output(const char* data, std::size_t n) {
  return output_.append(std::string_view(data, n), /*may_defer=*/true);
}

bool Proc::output_wake_owed() const { return output_.wake_owed(); }

void Proc::flush_output() { output_.flush(); }

void Proc::on_paused_tick(std::chrono::steady_clock::time_point now) { output_.tick(now); }

void Proc::on_drained() {
  input_->hang_up();
  {
    std::lock_guard lock(out_mutex_);
    drained_ = true;
  }
  close_output_if_done();
}

void Proc::on_exited() {
  {
    std::lock_guard lock(out_mutex_);
    exited_ = true;
  }
  close_output_if_done();
}

void Proc::end_waits() {
  output_.close();  // listeners get Closed after what they have
  exit_->waiters->abandon();
  std::vector<std::function<void(int)>> dropped;
  {
    std::unique_lock lock(exit_->waiters->mutex);
    exit_->abandoned = true;
    dropped.swap(exit_->on_exit);
    // Callbacks the reactor took just before end (they only hand work on).
    exit_->told.wait(lock, [this] { return !exit_->telling; });
  }
  // Destroyed here, outside the lock: they may hold what holds this process.
  dropped.clear();
  input_->abandon();
}

void Proc::close_output_if_done() {
  {
    std::lock_guard lock(out_mutex_);
    if (!drained_ || !exited_ || released_) return;
    released_ = true;
  }
  output_.close();  // listeners get Closed after the last chunk
  // From now on the supervisor finds this process only while others hold it.
  // The caller's own reference keeps it alive through this call.
  std::shared_ptr<Proc> released;
  if (auto table = table_.lock()) {
    std::lock_guard lock(table->mutex);
    auto it = table->procs.find(id_);
    if (it != table->procs.end()) released = std::move(it->second.strong);
  }
}

}  // namespace kelvo::pty
