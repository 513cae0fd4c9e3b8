// Letting idle chat agents go: a long-lived Claude Code process holds some
// hundred megabytes and a few descriptors of the core for as long as it
// runs, whether or not anyone will talk to it again. Its conversation is on
// disk, and the next launch resumes it.
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/turn_end.h"
#include "core/process/group_kill.h"
#include "core/process/process.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::chat {

namespace {

// How long a chat agent may stay with no turn, unless the environment says.
constexpr std::chrono::minutes kIdleLimit{30};

}  // namespace

std::chrono::milliseconds Chat::default_idle_limit() {
  return env_seconds("KELVO_CHAT_IDLE_SECS").value_or(kIdleLimit);
}

awaitable<void> Chat::let_go_when_idle(std::string session_id) {
  std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(session_id);
  runtime::AsyncMutex::Guard held = co_await lock->lock();
  std::shared_ptr<ChatProcess> proc = chat_proc(session_id);
  if (proc) co_await let_go_locked(session_id, proc);
}

awaitable<void> Chat::let_go_or_end(std::string session_id, std::chrono::milliseconds grace) {
  co_await let_go_when_idle(session_id);
  std::shared_ptr<ChatProcess> proc = chat_proc(session_id);
  if (!proc || !proc->alive()) co_return;
  auto end_late = [this, id = std::move(session_id), weak = std::weak_ptr<ChatProcess>(proc),
                   grace]() -> awaitable<void> {
    co_await runtime::sleep_for(grace);
    std::shared_ptr<ChatProcess> late = weak.lock();
    if (!late || !late->alive()) co_return;
    std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(id);
    runtime::AsyncMutex::Guard held = co_await lock->lock();
    // Dead first, under the lock: its reader then leaves the end to us, and
    // a message that came meanwhile starts a new process.
    if (!late->mark_dead()) co_return;
    if (late->pid()) process::kill_group(*late->pid(), process::kGroupKillGrace);
    chat_finish_stream(id, *late);
    const bool cut_off = late->turn_step(turn::Gone{std::chrono::steady_clock::now()}).does.cut_off;
    if (!cut_off) co_return;
    const types::ChatItem item{static_cast<std::int64_t>(late->take_seq()), now_ms(),
                               types::TurnEndBody{false, std::nullopt, std::nullopt, std::string(kStoppedTurn)}};
    chat_emit(id, item, true);
    tell_turn_end(id, *late, {.last = true, .stopped = true, .item = item});
  };
  tasks_->spawn(std::move(end_late), "chat end after stop");
}

void Chat::let_go_later(std::string session_id) {
  tasks_->spawn(let_go_when_idle(std::move(session_id)), "chat let go");
}

awaitable<void> Chat::let_go_locked(const std::string& /*id*/, const std::shared_ptr<ChatProcess>& proc) {
  if (!proc->long_lived() || !proc->alive()) co_return;
  // Under the chat lock no message is being written: a turn either runs
  // (and the process goes at its end) or none does.
  if (proc->turn_step(turn::LetGoAsked{}).does.let_go) co_await proc->let_go();
}

awaitable<void> Chat::watch_idle(std::string id, std::weak_ptr<ChatProcess> weak) {
  for (;;) {
    std::chrono::steady_clock::duration wait = idle_limit_;
    {
      std::shared_ptr<ChatProcess> proc = weak.lock();
      if (!proc || !proc->alive()) co_return;
      const auto since = proc->with_stream([](StreamState& s) { return s.turn.idle_since(); });
      if (since) wait = *since + idle_limit_ - std::chrono::steady_clock::now();
      if (since && wait <= std::chrono::steady_clock::duration::zero()) {
        std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(id);
        runtime::AsyncMutex::Guard held = co_await lock->lock();
        // Looked at again under the lock: a message may have come.
        const bool idle = proc->with_stream([&](StreamState& s) {
          const auto still = s.turn.idle_since();
          return still && std::chrono::steady_clock::now() - *still >= idle_limit_;
        });
        if (idle && proc->alive()) {
          co_await proc->let_go();
          co_return;
        }
        wait = idle_limit_;
      }
    }
    co_await runtime::sleep_for(wait);
  }
}

}  // namespace kelvo::chat
