#include "core/pty/proc.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/process/group_kill.h"
#include "core/pty/proc_internal.h"

namespace kelvo::pty {
namespace detail {

// Linux keeps at most 15 characters of a thread's name.
void name_thread(std::thread& t, const std::string& name) {
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

namespace {
// Gives a queued write its outcome and wakes whoever awaits it.
void finish(WriteDone& done, Result<void> result) {
  std::lock_guard lock(done.waiters->mutex);
  if (done.done) return;
  done.result = std::move(result);
  done.done = true;
  done.waiters->wake_all();
}
}  // namespace

Input::Input() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Input::~Input() {
  if (wake >= 0) close(wake);
}

Result<void> Input::write(std::string_view bytes) {
  std::shared_ptr<UniqueFd> handle;
  {
    std::lock_guard lock(fd_mutex);
    handle = fd;
  }
  if (!handle) return Error::invalid("process input is closed");
  std::lock_guard lock(order);
  while (!bytes.empty()) {
    ssize_t n = ::write(handle->get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_error(errno);
    // The child's input queue is full: wait for room, or for the end.
    pollfd fds[2] = {{handle->get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    if (poll(fds, wake >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return os_error(errno);
    if (fds[1].revents & POLLIN) {
      std::lock_guard fd_lock(fd_mutex);
      if (!fd) return Error::invalid("process input is closed");
      return os_error(EIO);
    }
  }
  return ok();
}

Result<std::shared_ptr<WriteDone>> Input::submit(std::string bytes, std::string_view proc_id) {
  auto done = std::make_shared<WriteDone>();
  std::lock_guard lock(queue_mutex);
  if (stopped) return Error::invalid("process input is closed");
  if (bytes.size() > Proc::kMaxInputBacklog - backlog) {
    return Error::conflict(std::string(Proc::kInputBacklogged));
  }
  if (!thread_running) {
    try {
      std::thread t([self = shared_from_this()] {
        std::unique_lock lock(self->queue_mutex);
        while (true) {
          self->queue_ready.wait(lock, [&] { return !self->queue.empty() || self->stopped; });
          if (self->queue.empty()) {
            self->thread_running = false;
            return;
          }
          auto [text, done] = std::move(self->queue.front());
          self->queue.pop_front();
          self->writing = done;
          lock.unlock();
          Result<void> r = self->write(text);
          lock.lock();
          self->writing.reset();
          self->backlog -= text.size();
          // Once abandoned, the outcome was given already, by `abandon`.
          if (!self->abandoned) finish(*done, std::move(r));
        }
      });
      name_thread(t, "in-" + std::string(proc_id));
      t.detach();
    } catch (const std::system_error& e) {
      return Error(e.code().message());
    }
    thread_running = true;
  }
  backlog += bytes.size();
  queue.emplace_back(std::move(bytes), done);
  queue_ready.notify_one();
  return done;
}

namespace {
void signal_event(int efd) {
  std::uint64_t one = 1;
  if (efd >= 0) {
    ssize_t ignored = ::write(efd, &one, sizeof one);
    (void)ignored;
  }
}
}  // namespace

void Input::close_input() {
  {
    std::lock_guard lock(fd_mutex);
    fd.reset();
  }
  signal_event(wake);
  stop();
}

void Input::hang_up() {
  {
    std::lock_guard lock(fd_mutex);
    hung_up = true;
  }
  signal_event(wake);
}

void Input::stop() {
  std::lock_guard lock(queue_mutex);
  stopped = true;
  queue_ready.notify_all();
}

void Input::abandon() {
  std::lock_guard lock(queue_mutex);
  stopped = true;
  abandoned = true;
  if (writing) finish(*writing, Error::invalid("process input is closed"));
  for (auto& [text, done] : queue) {
    finish(*done, Error::invalid("process input is closed"));
    backlog -= text.size();
  }
  queue.clear();
  queue_ready.notify_all();
}

}  // namespace detail

Proc::Proc(std::string id, std::string kind, int master, pid_t pid)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      pid_(pid),
      master_(master),
      input_(std::make_shared<detail::Input>()),
      exit_(std::make_shared<detail::ExitState>(pid)) {}

Proc::~Proc() {
  input_->stop();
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

Attachment Proc::attach() { return output_.attach(); }

Result<void> Proc::write(std::string_view bytes) { return input_->write(bytes); }

Result<void> Proc::write_queued(std::string bytes) {
  auto submitted = input_->submit(std::move(bytes), id_);
  if (!submitted) return std::move(submitted).error();
  return ok();
}

boost::asio::awaitable<Result<void>> Proc::write_async(std::string bytes) {
  auto submitted = input_->submit(std::move(bytes), id_);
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
  return ok();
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

void Proc::kill() {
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
  input_->close_input();
  std::lock_guard lock(master_mutex_);
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

bool Proc::on_output(const char* data, std::size_t n) {
  if (!resume_given_ && on_resume_) {
    output_.set_resume(on_resume_);
    resume_given_ = true;
  }
  return output_.append(std::string_view(data, n));
}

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
