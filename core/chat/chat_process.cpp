#include "core/chat/chat_process.h"

#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "core/process/group_kill.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "json/codec.h"

namespace kelvo::chat {

ChatProcess::ChatProcess(std::shared_ptr<process::Child> child, bool has_input, SeqCounter seq)
    : child_(std::move(child)),
      seq_(std::move(seq)),
      input_mu_(std::make_unique<runtime::AsyncMutex>()),
      input_open_(has_input && child_ != nullptr),
      long_lived_(has_input) {
  if (child_) pid_ = child_->pid();
}

ChatProcess::~ChatProcess() = default;

boost::asio::awaitable<bool> ChatProcess::input_open() {
  auto guard = co_await input_mu_->lock();
  co_return input_open_;
}

boost::asio::awaitable<Result<void>> ChatProcess::send_line(const boost::json::value& value) {
  // Built before the lock: the lock is held for the write alone. The writer
  // puts the keys of every object in byte order, whatever order they were
  // added in.
  std::string line = json::to_string(value);
  line += '\n';
  auto guard = co_await input_mu_->lock();
  if (!input_open_) co_return Error("the agent is not running");
  co_return co_await child_->write(line);
}

boost::asio::awaitable<void> ChatProcess::let_go() {
  // Released before dead: its reader, seeing it dead, finds it released.
  released_ = true;
  mark_dead();
  {
    auto guard = co_await input_mu_->lock();
    input_open_ = false;
    if (child_) child_->close_stdin();
  }
  if (pid_) process::follow_up_group_kill(*pid_, kLetGoGrace);
}

void ChatProcess::kill() {
  // Dead first: whoever looks from now on starts a new process rather than
  // writing to this one, and its reader tells the end as a stop.
  mark_dead();
  if (!pid_) return;
  // The follow-up KILL reaches members that outlive the agent itself too.
  process::kill_group(*pid_, process::kGroupKillGrace);
}

}  // namespace kelvo::chat
