// Chat sessions: their stored transcript, the chat process of a Claude Code
// chat session (its launch, its reader) and the sending of messages.
//
//   auto proc = co_await chat.launch_chat(id);        // the live one, or a new one
//   co_await chat.chat_send(id, "Add a health check");  // launches when needed
//
// Guarantees:
// - a session starts one chat process at a time: the session's chat lock
//   (`ProcessTable::chat_lock`) is held from the look for a live process to
//   the registration of a new one, so concurrent sends share one process;
// - every item of a session takes its number from the session's one item
//   counter, set once from the highest stored number: a number is never
//   handed out twice while the core runs;
// - the readers of the chat processes run in this service's task group,
//   which the core's exit sequence closes, cancels and waits for.
// - an agent that runs one process per turn (Codex) runs one turn at a
//   time: the chat lock is held from the look for a running turn to the
//   `running` status, and by the turn's task from the end of its process
//   to the attention it raises; a message during a turn is a conflict ("The
//   agent is still working. Wait for it to finish, or stop it first.").
//
// Failures of a launch: the not-found error of an unknown session; "the
// session's worktree is missing ({path})" and "Claude Code (`claude`) is not
// installed or not on PATH" (both Invalid: nothing was written); "starting
// {program}: {OS error}"; "shutting down" (Unavailable) once the core
// stops; a storage failure as it came (Internal). Sending adds "the message
// is empty" (Invalid), "the session is archived" (Conflict), the failure to
// store the user's item (a full disk or a locked database keep their
// `Fault`; the agent then never gets the message) and the error of writing
// the line ("the agent is not running"). A Codex turn fails like a
// launch, with "Codex (`codex`) is not installed or not on PATH" for the
// program, and with the conflict of a running turn.
//
// Threads: any; the launch and sending run on the asynchronous runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/chat.h"
#include "api-types/session.h"
#include "base/result.h"
#include "core/runtime/async_mutex.h"
#include "core/sessions/item_counter.h"

namespace kelvo::sessions {
class Sessions;
struct SessionRow;
}  // namespace kelvo::sessions
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::runtime {
class Runtime;
class TaskGroup;
}  // namespace kelvo::runtime
namespace kelvo::adapters {
class AgentAdapter;
struct ChatConversation;
}
namespace kelvo::config {
struct RepoConfig;
}

namespace kelvo::chat {

using boost::asio::awaitable;

class ChatProcess;
class PlaceLookup;
struct ContextInputs;
using SeqCounter = sessions::ItemCounter;

class Chat : public std::enable_shared_from_this<Chat> {
 public:
  // The user's standing instructions (the settings' `instructions`), read
  // at each launch.
  using Instructions = std::function<std::string()>;

  // Readers run on `rt`; `checkpoints` takes the one after each turn.
  Chat(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
       std::shared_ptr<checkpoints::Checkpoints> checkpoints, Instructions instructions);
  ~Chat();

  // Where sessions stand in their project's team and board, for the chat
  // context. Set once at start-up, before the first launch.
  void set_place(std::shared_ptr<PlaceLookup> place) { place_ = std::move(place); }

  // The group of the chat processes' readers.
  runtime::TaskGroup& tasks() { return *tasks_; }

  // Delivers the user's message (trimmed) to the session's agent: launches
  // the chat process when none is live, stores the user item (refusing the
  // message when it cannot), tells the turn's start, sets the session
  // `running` and writes the message line; the reply comes as
  // items from the reader. A message written during a turn that the agent
  // has not taken (echoed) by that turn's end runs as a turn of its own:
  // the session stays `running`, and only the last turn's end is told. An
  // agent that runs one process per turn gets a turn instead
  // (`codex_turn`).
  awaitable<Result<void>> chat_send(std::string session_id, std::string text);
  // Whether the session takes messages now: the refusals `chat_send` gives
  // whatever the message, not_found("session"), the Conflict "the session
  // is archived" and `chat_unsupported`, so that a caller with more to
  // record can ask before it writes anything.
  Result<void> can_send(std::string_view session_id);
  // Starts one turn of a session whose agent runs one process per turn:
  // the process (registered as the session's chat process, without input),
  // the user item, the "input" event, the `running` status, and the task
  // that follows the turn to its end (`idle`, and what `announce_turn_end`
  // tells of a finished, failed or stopped turn). Does not wait for the
  // turn. Fails before anything is recorded.
  awaitable<Result<void>> codex_turn(std::string session_id, std::string text);
  // The session's live chat process, or a new one (with its reader) when
  // there is none. Changes no status and publishes nothing.
  awaitable<Result<std::shared_ptr<ChatProcess>>> launch_chat(std::string session_id);
  // The stored transcript in `seq` order.
  Result<std::vector<types::ChatItem>> chat_items(std::string_view id);
  // The session's last stored `user` or `turn_end` item (a damaged row is
  // passed over), read without the rest of the transcript; nothing when it
  // has none.
  Result<std::optional<types::ChatItem>> last_turn_item(std::string_view id);
  // The highest stored `seq`; 0 without items.
  Result<std::uint64_t> chat_max_seq(std::string_view id);
  // Stores the item (replacing the JSON of one with the same `seq`, whose
  // `created_at` stays) when `persist`, then publishes `chat_item`. Never
  // fails: a failed store is logged ("chat event", with `session` and
  // `error`), kept for `take_unsaved`, and the item published all the same.
  void chat_emit(std::string_view id, types::ChatItem item, bool persist);
  // Why an item of the session could not be stored since the last call
  // (the first failure), and forgets it; nothing when every store worked.
  // Whoever tells a turn's end asks, so that what the agent answered never
  // vanishes from the transcript without a word (`unsaved_text`).
  std::optional<Error> take_unsaved(std::string_view id);
  // The failure a turn of the session ends with: `failure` (the agent's,
  // or none), with `unsaved_text` of what could not be stored added (a
  // turn that lost items fails, even one that finished or was stopped).
  std::optional<std::string> failure_with_unsaved(std::string_view id, std::optional<std::string> failure);

  // ---- The end of a turn, and what storage refused of it (end_told.cpp) ---
  // The end of a turn of a chat process, as its reader saw it.
  struct EndOfTurn {
    // The session's turn ends with it (`idle`); else a message waiting
    // behind it runs next, the session stays `running`, and only a failure
    // is told now.
    bool last = true;
    std::optional<std::string> failure;  // the agent's
    bool stopped = false;                // the user's stop: neither failure nor finished work
    std::optional<types::ChatItem> item;  // its turn_end item, emitted already
    bool report = true;                   // false: the process is known gone; whoever ended it sets the status
  };
  // Tells it: the turn fails with `unsaved_text` when any of its items could
  // not be stored (`take_unsaved`); a last turn sets `idle` (TurnFinished)
  // with the failure as `last_error`, another sets it with `running`
  // (TurnStarted); then `announce_turn_end`. What storage refuses of that is
  // owed, and written once storage takes it, tried again after 1 s, then
  // ever less often up to every 10 s: the turn_end item and a notice of
  // what was lost (`unsaved_text`, level "error"), in the transcript; and a
  // last turn's status, its end then told again (`announce_turn_end`, which
  // hands the card in or blocks it), unless the session is archived or a
  // newer turn runs by then, whose own end tells. Called with the session's
  // chat lock held (the tries take it too). Gives the failure told.
  std::optional<std::string> tell_turn_end(const std::string& id, ChatProcess& proc, EndOfTurn end);
  // Told when a message starts a turn of a session, with the session's id:
  // its user item stored, before the agent has the message. Set once at
  // start-up, before the first message; nothing is told until then.
  using TurnStarts = std::function<void(const std::string& session_id)>;
  void set_turn_starts(TurnStarts told) { turn_starts_ = std::move(told); }
  // Whether a turn of the session runs now in its live chat process (a
  // turn under way, a message not yet taken, or a request waiting for the
  // user's answer).
  bool turn_running(std::string_view id);
  // The session's live chat process (one not marked dead), if any.
  std::shared_ptr<ChatProcess> chat_proc(std::string_view id);
  // The session's item counter: the one its processes share while the core
  // runs, set at the first call from the highest stored `seq` plus one.
  // Fails when that maximum cannot be read (a guess could hand out a number
  // that is taken).
  Result<SeqCounter> item_counter(std::string_view id);

  // ---- Permission answers, permission modes and models --------------------
  // Relays the user's answer to the agent's pending permission request
  // `answer.request_id`: writes the control response, records the decision
  // on the permission item, and sets the session `running` once no request
  // of the process is left open. A refused answer leaves the request
  // answerable. Fails with the not-found error of the session and
  // `session_archived()` (Conflict) first, then with "the agent is not
  // running; send a message to restart it" without a live process,
  // "unknown decision {}" (before the request is touched),
  // `not_found("permission request")`, "not a permission request" and the
  // write's error (all Invalid but the not-found).
  awaitable<Result<void>> answer_permission(std::string session_id, types::PermissionAnswer answer);
  // Stores the session's permission mode and relays it to a live process
  // whose input is open; gives the session's record as `get` reads it
  // afterwards. Fails with "unknown permission mode {}" (Invalid) before
  // anything is stored, the not-found error of the session,
  // `session_archived()` (Conflict), and the write's error (Invalid; the
  // mode stays stored).
  awaitable<Result<types::Session>> set_permission_mode(std::string session_id, std::string mode);
  // Stores the session's model and effort (trimmed; empty = the agent's
  // default). A live process of a `running` session gets the model switch
  // (a failed write is not reported); in any other status it is stopped, so
  // that the next message starts it with the stored values, and a session
  // waiting for input becomes `idle`. Fails with "{model} isn't a model
  // {agent} knows", "unknown effort {}" (Invalid, nothing stored), the
  // not-found error of the session and `session_archived()` (Conflict,
  // checked first).
  awaitable<Result<void>> set_model(std::string session_id, types::SetModel request);

  // Ends the text item that streams now in `proc`, if any: stored with the
  // text received so far and `streaming` false. With nothing open it does
  // nothing, so it may be called at every boundary of a turn.
  void chat_finish_stream(std::string_view id, ChatProcess& proc);
  // Recovery step of one chat session: imports the conversation carried on
  // in its terminal when the transcript is empty, and closes what the
  // previous run left open; a turn the previous run left open or cut off
  // (the session `running` or `waiting_for_input`, its message the last
  // turn item) gets the notice "Kelvo was restarted while the agent was
  // working. Send a message to continue where it left off.", once. Runs at
  // start-up, before any launch and before the statuses are reset: its items
  // take the numbers after the stored maximum, and the session's counter is
  // set from the maximum they leave (at the first launch).
  void recover_transcript(const std::string& id);

  // ---- One-shot prompts (ask.cpp) -----------------------------------------
  // Runs Claude Code once in `dir` with read-only tools, refused every read
  // a chat agent is refused, and gives what it printed (not trimmed). Fails
  // with "Claude Code (`claude`) is needed for this" when the program is not
  // found (nothing starts), the system's error when it cannot start, "it
  // took too long" after the time limit (the child is killed), and for an
  // unsuccessful run with its trimmed standard error; when that is empty,
  // with the last non-empty line of its output (trimmed), and with "Claude
  // Code exited with status {}" when it printed nothing. Several may run at
  // once.
  awaitable<Result<std::string>> ask_claude(std::filesystem::path dir, std::string prompt);
  // How long `ask_claude` waits (300 s; tests shorten it). Set before use.
  void set_ask_limit(std::chrono::milliseconds limit) { ask_limit_ = limit; }

  // ---- Letting idle agents go (let_go.cpp) ----------------------------------
  // Ends the session's long-lived chat agent (`ChatProcess::let_go`) once
  // no turn runs: at once when none does, else when the turn under way
  // ends. Nothing is told and the status stays: the session reads `idle`
  // with no process, and the next message, permission answer or comment
  // starts one that resumes the conversation, as any launch does. A Codex
  // turn's process, or a session without a live process, is left alone.
  awaitable<void> let_go_when_idle(std::string session_id);
  // The same in the background (the chat tasks), e.g. from a reader.
  void let_go_later(std::string session_id);
  // `let_go_when_idle` for an agent whose turn the caller just asked to
  // stop, bounded: when that turn still runs `grace` later (an agent in a
  // long tool call reads no input, so the stop never reached it), its
  // process group is ended (TERM, then KILL after process::kGroupKillGrace)
  // and the turn is told as stopped ("Stopped.", status `idle`). Returns at
  // once; the wait runs in the chat tasks.
  awaitable<void> let_go_or_end(std::string session_id, std::chrono::milliseconds grace);
  // How long a chat agent may stay with no turn before it is let go:
  // `$KELVO_CHAT_IDLE_SECS` seconds, else 30 minutes. Set before the first
  // launch.
  void set_idle_limit(std::chrono::milliseconds limit) { idle_limit_ = limit; }
  static std::chrono::milliseconds default_idle_limit();

 private:
  // `launch_chat` with the session's chat lock held (`held` is its guard).
  awaitable<Result<std::shared_ptr<ChatProcess>>> launch_locked(const runtime::AsyncMutex::Guard& held,
                                                                std::string session_id,
                                                                std::shared_ptr<runtime::AsyncMutex> chat_lock);
  // The conversation a new process takes up: the stored one when the
  // transcript shows the agent answered in it (or Claude Code still keeps
  // it), else a new id, not stored yet. Fails when the transcript cannot be
  // read.
  Result<adapters::ChatConversation> conversation_of(const sessions::SessionRow& row);
  // What the chat context of the session is made of.
  ContextInputs context_inputs(const sessions::SessionRow& row, const config::RepoConfig& cfg);
  // The adapter a message to the session goes through; the refusals of
  // `can_send`.
  Result<const adapters::AgentAdapter*> message_adapter(std::string_view session_id);
  // `chat_items` of a session known to exist.
  Result<std::vector<types::ChatItem>> stored_chat_items(std::string_view id);
  // The item stored (as `chat_emit` stores it), or the store's failure.
  Result<void> store_item(std::string_view id, const types::ChatItem& item);
  // The user's message stored as the session's item `seq`, not yet
  // published; the store's failure otherwise: a message whose item cannot
  // be kept never reaches the agent. Called with the session's chat lock
  // held, as are the two below.
  Result<types::ChatItem> keep_user_item(const std::string& id, std::uint64_t seq, const std::string& message);
  // Takes a kept item back when its message never reached the agent.
  void drop_user_item(const std::string& id, const types::ChatItem& item);
  // Publishes the kept item, then tells the turn's start, before the agent
  // has the message.
  void start_turn(const std::string& id, types::ChatItem item);
  void import_transcript(const std::string& id);
  // Lets `proc` go after `idle_limit_` without a turn; ends with it.
  awaitable<void> watch_idle(std::string id, std::weak_ptr<ChatProcess> proc);
  // `let_go_when_idle` of `proc`, with the session's chat lock held.
  awaitable<void> let_go_locked(const std::string& id, const std::shared_ptr<ChatProcess>& proc);
  void close_open_items(const std::string& id);

  // What the end of a turn could not store (end_told.cpp).
  struct OwedEnd {
    std::vector<types::ChatItem> items;  // in the order they are stored
    // The end of the session's turn whose status could not be stored: the
    // status TurnFinished with `failure`, then told again.
    struct Status {
      std::optional<std::string> failure;
      bool stopped = false;
    };
    std::optional<Status> status;
  };
  // Keeps `owed` for the session (after what it owes already; a newer end's
  // status replaces an older one) and starts its tries when none run.
  void owe_end(const std::string& id, OwedEnd owed);
  // The tries of the session's owed end, until nothing is owed.
  awaitable<void> settle_owed(std::string id);
  // One try, with the session's chat lock held: what is still owed after it.
  OwedEnd try_owed(const std::string& id, OwedEnd owed);
  // Whether the previous run left the session in a turn nothing will end.
  bool turn_cut_off(const std::string& id);

  runtime::Runtime& rt_;
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  Instructions instructions_;
  // The session's place in a team and on the board: nothing until start-up
  // sets the lookup those services supply (written before any launch).
  std::shared_ptr<PlaceLookup> place_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
  std::chrono::milliseconds ask_limit_{std::chrono::seconds(300)};
  std::chrono::milliseconds idle_limit_ = default_idle_limit();
  TurnStarts turn_starts_;  // set at start-up only
  // Each session's first failed store since its last `take_unsaved`.
  std::mutex unsaved_mu_;
  std::map<std::string, Error, std::less<>> unsaved_;  // guarded by unsaved_mu_
  // What each session's turn ends owe; an entry lives while its tries run.
  std::mutex owed_mu_;
  std::map<std::string, OwedEnd, std::less<>> owed_;  // guarded by owed_mu_
};

// What the user is told of a turn some of whose items could not be stored:
// the cause as the API names it (a full disk, a database held by another
// program), else the store's own message.
std::string unsaved_text(const Error& cause);

}  // namespace kelvo::chat
