// The chat reader: the one task that reads a Claude Code chat process's
// output, from its first line to its exit.
//
//   start_reader(chat.tasks(), {core, chat, checkpoints}, session_id, proc, chat_lock);
//
// Each line is read as a stream-JSON message (claude_stream.h) and turned
// into what the session shows:
// - chat items through `Chat::chat_emit`: a streaming text is published
//   only while its deltas arrive and stored once it ends; every other item,
//   and every update of one (a tool call getting its result), is stored;
// - the agent's conversation id (system/init) in the session row;
// - statuses through `Sessions::report`: `waiting_for_input` at a
//   permission request, `idle` at the end of the session's last turn (a
//   turn's end with messages the agent has not taken yet keeps it
//   `running`: they run next, taken one by one or together) and at the
//   exit; once the process is known to be gone (stopped by the core, or
//   its end seen here), lines it still wrote change no status;
// - attention: "The agent wants to use {tool}." or "The agent has a
//   question for you." at a permission request, and the end of each turn
//   as `announce_turn_end` (turn_end.h) tells it. A turn whose result is
//   an error (not logged in, out of credit, an API failure) is a failed
//   turn: its text becomes the session's `last_error`. A turn the core
//   itself interrupted also ends in an error result, but that is the
//   user's stop: it sets no `last_error` and raises no attention. A turn
//   some of whose items could not be stored fails with `unsaved_text`
//   added, whatever its result. A failed turn with a message waiting
//   behind it is told at its end all the same (its `last_error`, the
//   session staying `running` for the next turn, and its attention). A
//   turn's end that storage refuses is told again once it takes it
//   (`Chat::tell_turn_end`);
// - a control request other than a permission request is answered at once
//   with the error "not supported by Kelvo"; so is one that cannot be read
//   (too deep, or cut short as below), which leaves a notice as well, since
//   the agent waits for an answer either way.
// Output lines are read up to `kMaxAgentLine` bytes: the rest of a longer
// line is skipped, the line then being no message, and a notice says so.
// After a line of more than a mebibyte the heap's free pages are given
// back, so that one huge message does not stay resident.
// A turn's end with nothing more to come lets the process go when it was
// asked to (`Chat::let_go_when_idle`); a process let go is dropped from the
// session's chat slot at its end, and nothing is told.
// At the end of the output the exit sequence records "agent_exited" and,
// unless the core stopped the process or the session is archived, leaves a
// notice (with the tail of the session's agent.log) and the status it
// implies. A process that exits by itself in the middle of a turn cuts the
// turn off: no result will end it, so it ends here as a failed turn whose
// text is the notice's (the session's `last_error`, and the `error`
// attention with its checkpoint, as `announce_turn_end` tells it); no other
// exit raises an attention.
//
// Failures: a step that fails (storing the conversation id, answering a
// request) logs the warning "chat event" with `session` and `error`; the
// loop goes on. Unreadable lines are skipped; a read error ends the output.
//
// Threads: the reader runs as one task of the chat service's task group;
// it shares the process with request handlers only through the process's
// stream lock (never held across a wait, a write, a database call or an
// event), its atomics and its input lock. The session's chat lock, when
// given, is held from the exit's `alive` swap to its status change, so that
// a late exit never sets `idle` over a turn a new process has started, and
// from a turn's result to what its end tells, so that a message sent
// meanwhile is either waited for by that end or starts its turn after it.
// The process's turn (chat_turn.h) is fed what the agent does: each echo
// of a message it took, each permission request, each result and its end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::runtime {
class AsyncMutex;
class TaskGroup;
}  // namespace kelvo::runtime

namespace kelvo::chat {

class Chat;
class ChatProcess;

// The most of one output line of an agent that is read (the Codex turn's
// reader too).
inline constexpr std::size_t kMaxAgentLine = std::size_t{64} << 20;
// The notice a line over that leaves.
inline constexpr std::string_view kLineTooLong = "The agent wrote a message of more than 64 MiB, which was skipped.";
// The notice an unreadable control request leaves.
inline constexpr std::string_view kUnreadableRequest =
    "The agent sent a request Kelvo could not read; it was answered with an error.";

// Gives the heap's free pages back after a line that took more than a
// mebibyte (the line and what was read of it already dropped).
void release_after_line(std::size_t line_bytes);

// What the reader uses of the services.
struct ReaderServices {
  std::shared_ptr<sessions::Sessions> core;
  std::shared_ptr<Chat> chat;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints;
  // The most of one output line that is read.
  std::size_t max_line = kMaxAgentLine;
};

// The reader of `proc` (whose child's standard output it consumes) for
// session `session_id`; completes after the exit sequence. `chat_lock`:
// the session's chat lock, or null.
boost::asio::awaitable<void> read_chat(ReaderServices services, std::string session_id,
                                       std::shared_ptr<ChatProcess> proc,
                                       std::shared_ptr<runtime::AsyncMutex> chat_lock);

// The text of a failed turn: what the agent said went wrong, or a plain
// sentence when it said nothing.
std::string failure_text(const std::optional<std::string>& said);

// Starts `read_chat` as a task of `group`; false when the group is closed
// (the core is stopping), the reader then not started.
bool start_reader(runtime::TaskGroup& group, ReaderServices services, std::string session_id,
                  std::shared_ptr<ChatProcess> proc, std::shared_ptr<runtime::AsyncMutex> chat_lock);

}  // namespace kelvo::chat
