// The smallest chat process handle the reader and its tests need: a line
// written whole under the input lock, and a kill of the process group.
#include "core/chat/chat_process.h"

#include <boost/json/value.hpp>

#include "core/process/group_kill.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task_group.h"
#include "json/writer.h"

namespace kelvo::chat {

ChatProcess::ChatProcess(std::shared_ptr<process::Child> child, bool has_input, SeqCounter seq,
                         runtime::TaskGroup& group)
    : child_(std::move(child)),
      seq_(std::move(seq)),
      group_(group),
      input_mu_(std::make_unique<runtime::AsyncMutex>()),
      input_open_(has_input) {
  if (child_ && child_->pid() > 0) pid_ = child_->pid();
}

ChatProcess::~ChatProcess() = default;

boost::asio::awaitable<bool> ChatProcess::input_open() {
  auto guard = co_await input_mu_->lock();
  co_return input_open_;
}

boost::asio::awaitable<Result<void>> ChatProcess::send_line(const boost::json::value& value) {
  auto guard = co_await input_mu_->lock();
  if (!input_open_ || !child_) co_return Error("the agent is not running");
  std::string line;
  json::Writer(line).value(value);  // object keys in byte order
  line.push_back('\n');
  co_return co_await child_->write(line);
}

void ChatProcess::kill() {
  alive_.exchange(false);
  if (pid_) process::kill_group(*pid_, process::kGroupKillGrace);
}

}  // namespace kelvo::chat
