// Chat sessions: their stored transcript and the entry points of the chat
// agents. Chat agents (Claude Code over stream-JSON, Codex turns) are not
// part of this build: creation refuses chat sessions, and one stored by an
// earlier version cannot start its agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/chat.h"
#include "base/result.h"
#include "core/sessions/item_counter.h"

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::chat {

using boost::asio::awaitable;

class ChatProcess;
using SeqCounter = sessions::ItemCounter;

class Chat {
 public:
  explicit Chat(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  awaitable<Result<void>> chat_send(std::string session_id, std::string text);
  awaitable<Result<void>> launch_chat(std::string session_id);
  // The stored transcript in `seq` order.
  Result<std::vector<types::ChatItem>> chat_items(std::string_view id);
  // The highest stored `seq`; 0 without items.
  Result<std::uint64_t> chat_max_seq(std::string_view id);
  // Stores the item (replacing the JSON of one with the same `seq`, whose
  // `created_at` stays) when `persist`, then publishes `chat_item`. Never
  // fails: a failed store is logged ("chat event", with `session` and
  // `error`) and the item published all the same.
  void chat_emit(std::string_view id, types::ChatItem item, bool persist);
  // The session's live chat process (one not marked dead), if any.
  std::shared_ptr<ChatProcess> chat_proc(std::string_view id);
  // The session's item counter: the one its processes share while the core
  // runs, set at the first call from the highest stored `seq` plus one.
  // Fails when that maximum cannot be read (a guess could hand out a number
  // that is taken).
  Result<SeqCounter> item_counter(std::string_view id);

  // Ends the text item that streams now in `proc`, if any: stored with the
  // text received so far and `streaming` false. With nothing open it does
  // nothing, so it may be called at every boundary of a turn.
  void chat_finish_stream(std::string_view id, ChatProcess& proc);
  // Recovery step of one chat session: imports the conversation carried on
  // in its terminal when the transcript is empty, and closes what the
  // previous run left open.
  void recover_transcript(const std::string& id);

 private:
  // `chat_items` of a session known to exist.
  Result<std::vector<types::ChatItem>> stored_chat_items(std::string_view id);
  void import_transcript(const std::string& id);
  void close_open_items(const std::string& id);

  std::shared_ptr<sessions::Sessions> core_;
};

}  // namespace kelvo::chat
