#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/os_error.h"
#include "core/process/group_kill.h"
#include "core/process/process.h"
#include "core/process/spawn.h"

namespace kelvo::process {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {

// The part of a child that outlives its `Child`: what signalling and reaping
// need. Signals go to the process group only while the child is not
// reaped, because until then its pid (and so the group id) cannot be
// reused.
struct ProcState {
  explicit ProcState(pid_t p) : pid(p) {}
  pid_t pid;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once reaped

  // True when the signal was sent.
  bool signal_group(int sig) {
    std::lock_guard lock(mutex);
    if (status) return false;
    ::kill(-pid, sig);
    return true;
  }
  // Reaps without blocking; true once reaped.
  bool try_reap() {
    std::lock_guard lock(mutex);
    if (status) return true;
    int wstatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = detail::decode(wstatus);
    } else if (r < 0) {
      status = ExitStatus{};  // reaped by someone else: nothing to tell
    }
    return status.has_value();
  }
};

[[noreturn]] void throw_error(const error_code& ec) {
  throw boost::system::system_error(ec);
}

}  // namespace

struct Child::Impl {
  Impl(const asio::any_io_executor& ex, const detail::Spawned& s)
      : state(std::make_shared<ProcState>(s.pid)),
        in(ex),
        out(ex),
        err(ex),
        pidfd(ex, s.pidfd) {
    if (s.in >= 0) in.assign(s.in);
    if (s.out >= 0) out.assign(s.out);
    if (s.err >= 0) err.assign(s.err);
  }

  std::shared_ptr<ProcState> state;
  asio::posix::stream_descriptor in, out, err, pidfd;
  LineBuffer lines;
  bool out_ended = false;
};

Result<Child> Child::spawn(const Command& cmd, const asio::any_io_executor& ex) {
  auto s = detail::spawn(cmd);
  if (!s) return std::move(s).error();
  return Child(std::make_unique<Impl>(ex, *s));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!impl_) return;
  auto state = impl_->state;
  if (!state->try_reap()) {
    // Abandoned while running: end the whole group and reap it off the
    // runtime (a killed child exits at once, but never block a task).
    state->signal_group(SIGKILL);
    std::thread([state] {
      int wstatus = 0;
      pid_t r;
      do {
        r = ::waitpid(state->pid, &wstatus, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard lock(state->mutex);
      state->status = r == state->pid ? detail::decode(wstatus) : ExitStatus{};
    }).detach();
  }
  // The descriptors close with `impl_`, on this thread.
}

pid_t Child::pid() const { return impl_->state->pid; }

void Child::disown() { impl_.reset(); }

awaitable<Result<void>> Child::write(std::string_view bytes) {
  if (!impl_->in.is_open()) co_return Error("the input of the child is closed");
  while (!bytes.empty()) {
    ssize_t n = detail::write_some(impl_->in.native_handle(), bytes);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_code ec;
      co_await impl_->in.async_wait(asio::posix::descriptor_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw_error(ec);
      if (ec) co_return Error(ec.message());
      continue;
    }
    co_return os_error(n < 0 ? errno : EIO);
  }
  co_return ok();
}

void Child::close_stdin() {
  error_code ec;
  impl_->in.close(ec);
}

namespace {

awaitable<Result<std::size_t>> read_from(asio::posix::stream_descriptor& d, std::span<char> buf) {
  if (!d.is_open()) co_return std::size_t{0};
  error_code ec;
  std::size_t n =
      co_await d.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec == asio::error::operation_aborted) throw_error(ec);
  if (ec) co_return Error(ec.message());
  co_return n;
}

// What one read may add at most: a full pipe holds 64 KiB by default.
constexpr std::size_t kMostPerRead = 1 << 20;
// The room offered when the pipe says nothing is waiting although it woke
// the reader: its end (the read gives 0) or bytes that came just now.
constexpr std::size_t kProbe = 512;

// Appends what the pipe holds to `into`, sized by what is waiting, so that
// a reader that waits holds no buffer: many children run at once (a
// session's setup, git queries), each mostly quiet.
awaitable<Result<std::size_t>> append_from(asio::posix::stream_descriptor& d, std::string& into) {
  if (!d.is_open()) co_return std::size_t{0};
  bool woken = false;
  for (;;) {
    int waiting = 0;
    if (::ioctl(d.native_handle(), FIONREAD, &waiting) < 0) waiting = 0;
    if (waiting > 0 || woken) {
      const std::size_t room =
          waiting > 0 ? std::min<std::size_t>(static_cast<std::size_t>(waiting), kMostPerRead) : kProbe;
      const std::size_t had = into.size();
      into.resize(had + room);
      const ssize_t n = ::read(d.native_handle(), into.data() + had, room);
      const int err = errno;
      into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error(err);
    }
    // Nothing to read yet: wait until the pipe has bytes or its end.
    error_code ec;
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_error(ec);
    if (ec) co_return Error(ec.message());
    woken = true;
  }
}

}  // namespace

awaitable<Result<std::size_t>> Child::read_stdout(std::span<char> buf) {
  co_return co_await read_from(impl_->out, buf);
}

awaitable<Result<std::size_t>> Child::read_stderr(std::span<char> buf) {
  co_return co_await read_from(impl_->err, buf);
}

awaitable<Result<std::size_t>> Child::append_stdout(std::string& into) {
  co_return co_await append_from(impl_->out, into);
}

awaitable<Result<std::size_t>> Child::append_stderr(std::string& into) {
  co_return co_await append_from(impl_->err, into);
}

awaitable<Result<std::optional<LineBuffer::Line>>> Child::read_line(std::size_t cap) {
  LineBuffer& lines = impl_->lines;
  for (;;) {
    if (auto line = lines.next(cap)) co_return std::move(line);
    if (impl_->out_ended) co_return lines.rest(cap);
    // Only a line's own bytes are held while the child is quiet.
    auto n = co_await append_from(impl_->out, lines.input());
    if (!n) co_return std::move(n).error();
    if (*n == 0) impl_->out_ended = true;
  }
}

awaitable<Result<std::optional<std::string>>> Child::read_line() {
  auto line = co_await read_line(std::numeric_limits<std::size_t>::max());
  if (!line) co_return std::move(line).error();
  if (!*line) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*line)->text));
}

awaitable<ExitStatus> Child::wait() {
  auto& state = *impl_->state;
  while (!state.try_reap()) {
    error_code ec;
    co_await impl_->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_error(ec);
  }
  std::lock_guard lock(state.mutex);
  co_return *state.status;
}

std::optional<ExitStatus> Child::try_wait() {
  auto& state = *impl_->state;
  if (!state.try_reap()) return std::nullopt;
  std::lock_guard lock(state.mutex);
  return state.status;
}

void Child::kill_group(std::chrono::milliseconds grace) {
  // The follow-up reaches members that outlive the child itself too.
  if (impl_->state->signal_group(SIGTERM)) follow_up_group_kill(impl_->state->pid, grace);
}

void Child::kill() { impl_->state->signal_group(SIGKILL); }

void kill_group(pid_t pgid, std::chrono::milliseconds grace) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGTERM);
  follow_up_group_kill(pgid, grace);
}

}  // namespace kelvo::process
