#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/process/process.h"
#include "core/runtime/notify.h"
#include "core/runtime/operators.h"

namespace kelvo::process {

namespace asio = boost::asio;
using asio::awaitable;
using namespace runtime::operators;

namespace {

// `Child::append_stdout` or `Child::append_stderr`.
using AppendPipe = awaitable<Result<std::size_t>> (Child::*)(std::string&);

// Appends everything the pipe gives until its end; the first failure of
// either pipe is kept in `failure`.
awaitable<void> read_all(Child& child, AppendPipe append, std::string& into, std::optional<Error>& failure) {
  for (;;) {
    auto n = co_await (child.*append)(into);
    if (!n) {
      if (!failure) failure = std::move(n).error();
      co_return;
    }
    if (*n == 0) co_return;
  }
}

awaitable<void> feed(Child& child, const std::string& input) {
  // A child that exits without reading all of its input is no failure.
  if (!input.empty()) (void)co_await child.write(input);
  child.close_stdin();
}

awaitable<void> await_exit(Child& child, ExitStatus& status, runtime::Notify& exited) {
  status = co_await child.wait();
  exited.notify_one();
}

// Kills the child's group when `limit` passes before it exits.
awaitable<void> watchdog(Child& child, std::chrono::milliseconds limit, runtime::Notify& exited,
                         bool& timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (timer.async_wait(asio::use_awaitable) || exited.notified());
  if (r.index() == 0) {
    timed_out = true;
    child.kill();
  }
}

}  // namespace

awaitable<Result<Output>> run(Command cmd) {
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(cmd, ex);
  if (!child) co_return std::move(child).error();

  Output out;
  std::optional<Error> failure;
  runtime::Notify exited;
  auto work = read_all(*child, &Child::append_stdout, out.out, failure) &&
              read_all(*child, &Child::append_stderr, out.err, failure) &&
              feed(*child, cmd.input) && await_exit(*child, out.status, exited);
  if (cmd.timeout) {
    co_await (std::move(work) && watchdog(*child, *cmd.timeout, exited, out.timed_out));
  } else {
    co_await std::move(work);
  }
  if (failure) co_return std::move(*failure);
  co_return out;
}

}  // namespace kelvo::process
