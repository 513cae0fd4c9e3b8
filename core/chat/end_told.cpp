// The end of a chat turn as the session tells it, and what of it storage
// refused, written once storage takes it: an answer that came while the
// disk was full (or the database held by another program) would otherwise
// leave the session `running` for good, its card Active, and nothing
// saying what was lost.
#include <algorithm>
#include <chrono>
#include <utility>

#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/turn_end.h"
#include "core/events/event_bus.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::chat {

using sessions::Signal;

namespace {

constexpr std::string_view kTarget = "kelvo_core::chat";
// The first try after a refusal, and the longest wait between two.
constexpr std::chrono::milliseconds kFirstTry{1000};
constexpr std::chrono::milliseconds kLongestWait{10000};

std::optional<std::string> with_unsaved(std::optional<std::string> failure, const std::optional<Error>& unsaved) {
  if (!unsaved) return failure;
  if (!failure) return unsaved_text(*unsaved);
  return *failure + "\n" + unsaved_text(*unsaved);
}

TurnEnd told_end(const std::optional<std::string>& failure, bool stopped) {
  return stopped && !failure ? TurnEnd::stopped() : TurnEnd::of(failure);
}

}  // namespace

std::optional<std::string> Chat::failure_with_unsaved(std::string_view id, std::optional<std::string> failure) {
  return with_unsaved(std::move(failure), take_unsaved(id));
}

std::optional<std::string> Chat::tell_turn_end(const std::string& id, ChatProcess& proc, EndOfTurn end) {
  const std::optional<Error> unsaved = take_unsaved(id);
  const std::optional<std::string> failure = with_unsaved(std::move(end.failure), unsaved);
  const TurnEnd told = told_end(failure, end.stopped);
  OwedEnd owed;
  if (unsaved) {
    // The transcript gets what tells the loss, where it happened.
    if (end.item) owed.items.push_back(*end.item);
    owed.items.push_back({static_cast<std::int64_t>(proc.take_seq()), now_ms(),
                          types::NoticeBody{unsaved_text(*unsaved), "error"}});
  }
  if (!end.last) {
    if (failure) {
      if (end.report) core_->report(id, Signal::TurnStarted, failure);
      announce_turn_end(*core_, *checkpoints_, id, told);
    }
  } else {
    Result<std::optional<types::SessionStatus>> status = std::optional<types::SessionStatus>();
    if (end.report) status = core_->report_kept(id, Signal::TurnFinished, failure);
    announce_turn_end(*core_, *checkpoints_, id, told);
    if (!status) {
      log::warn(kTarget, "turn end not stored", {{"session", id}, {"error", log::long_form(status.error())}});
      owed.status = OwedEnd::Status{failure, end.stopped};
    }
  }
  if (!owed.items.empty() || owed.status) owe_end(id, std::move(owed));
  return failure;
}

void Chat::owe_end(const std::string& id, OwedEnd owed) {
  {
    std::lock_guard lock(owed_mu_);
    auto [at, fresh] = owed_.try_emplace(id);
    OwedEnd& all = at->second;
    for (types::ChatItem& item : owed.items) all.items.push_back(std::move(item));
    if (owed.status) all.status = std::move(owed.status);
    if (!fresh) return;
  }
  if (!tasks_->spawn(settle_owed(id), "chat owed end")) {
    // The core is stopping: the next start finds the turn as storage left it.
    std::lock_guard lock(owed_mu_);
    owed_.erase(id);
  }
}

awaitable<void> Chat::settle_owed(std::string id) {
  std::chrono::milliseconds wait = kFirstTry;
  for (;;) {
    co_await runtime::sleep_for(wait);
    wait = std::min(wait * 2, kLongestWait);
    std::shared_ptr<runtime::AsyncMutex> lock = core_->procs().chat_lock(id);
    runtime::AsyncMutex::Guard held = co_await lock->lock();
    OwedEnd owed;
    {
      std::lock_guard guard(owed_mu_);
      owed = std::exchange(owed_[id], {});
    }
    OwedEnd left = try_owed(id, std::move(owed));
    std::lock_guard guard(owed_mu_);
    // Nothing is owed meanwhile: whoever owes holds the chat lock too.
    if (left.items.empty() && !left.status) {
      owed_.erase(id);
      co_return;
    }
    owed_[id] = std::move(left);
  }
}

Chat::OwedEnd Chat::try_owed(const std::string& id, OwedEnd owed) {
  auto row = core_->load(id);
  // An archived session takes nothing more; one gone, nothing at all.
  if (!row || row->session.status == types::SessionStatus::archived) return {};
  auto refused = [&](const Error& error) {
    log::warn(kTarget, "turn end still not stored", {{"session", id}, {"error", log::long_form(error)}});
  };
  OwedEnd left;
  for (types::ChatItem& item : owed.items) {
    if (left.items.empty()) {
      auto stored = store_item(id, item);
      if (stored) {
        core_->events().publish(types::ChatItemEvent{id, std::move(item)});
        continue;
      }
      refused(stored.error());
    }
    // In order: the rest waits for the one refused.
    left.items.push_back(std::move(item));
  }
  if (!owed.status) return left;
  // The status after the items: the transcript holds the end before the
  // session reads idle. A newer turn tells its own end.
  if (!left.items.empty()) {
    left.status = std::move(owed.status);
    return left;
  }
  if (turn_running(id)) return left;
  auto status = core_->report_kept(id, Signal::TurnFinished, owed.status->failure);
  if (!status) {
    refused(status.error());
    left.status = std::move(owed.status);
    return left;
  }
  announce_turn_end(*core_, *checkpoints_, id, told_end(owed.status->failure, owed.status->stopped));
  return left;
}

}  // namespace kelvo::chat
