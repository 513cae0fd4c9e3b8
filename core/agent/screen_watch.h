// One terminal agent's screen, and what it means for its session.
//
// Beside each agent's pseudo-terminal the core keeps the screen as the user
// sees it (`pty::ScreenFeed`). The agent's adapter reads it
// (`AgentAdapter::read_screen`), and the watch turns the reading into the
// session's status and notices:
// - the working indicator: `running`;
// - the idle prompt without it: `idle` (after a turn, an interrupt, a
//   resume), read when the screen comes to the prompt from something else,
//   so that a hook's word that the agent works stands while the screen has
//   not yet drawn the work. For agents that report no turns through hooks,
//   a turn that comes to the prompt from work tells what a hook's turn end
//   tells, once that prompt stood for a moment (a banner the program draws
//   a moment after a broken stream is the turn's one end, and a prompt
//   between a turn and a queued message's is no end): the checkpoint
//   "Agent turn finished" and one `finished` notice "Finished — ready for
//   review."; the prompt of a start, a resume or a turn the user stopped
//   tells nothing (checkpoint "Agent went quiet"). After a message taken at
//   the prompt, or a start with a prompt, the prompt that follows is held
//   until the screen shows work (a program draws the message in its box a
//   moment before it works on it); one that stands for the quiet time is a
//   turn already over, told as such, unless the message still stands in
//   the box: then its submit keys go once more, and a message still there
//   is told as not taken (`kMessageNotTaken`);
// - a dialog (trust, sign-in, a choice): `waiting_for_input`, and one notice
//   per dialog: not again per key moving through it, nor while the same
//   dialog is still drawn after the answer, only once the screen has shown
//   something else in between or another dialog took its place;
// - an error banner: `idle` with the banner's words as `last_error` and one
//   `error` notice per failure, given once the banner stood still for a
//   moment (a banner read while still drawn would be told cut short); the
//   same banner, or part of it, tells nothing again until the agent worked
//   or was sent a message; a banner standing before any message of this
//   run (a resumed conversation's) is old: it reads as the prompt. A turn's
//   failure is told once whoever saw it first, its screen or its hook.
// A message sent while the agent works waits in the program's queue: the
// turn end that follows (a hook's, or the screen's prompt) is not the
// session's, which stays `running` until the queued message's turn ends,
// with one notice then; a program that took the message into the turn
// under way ends with its prompt standing for that moment instead.
// Where the adapter reads nothing (a shell, a custom agent, Aider), or its
// reader does not recognise a screen its program draws (another version,
// say: logged once per program and version), the agent is judged by quiet
// time, as the text on screen changes: a change is `running`; a screen
// unchanged for the adapter's idle time is `waiting_for_input` when its
// prompt pattern matches what the screen shows up to the cursor, else
// `idle`. Hooks stay the word on what they report: the readings only ever
// move a session as `sessions::next_status` allows, and adapters of hook
// agents read only what hooks do not say.
//
// A screen the terminal cut at a resize, which the program has not drawn on
// since (`pty::ScreenShot::cut_by_resize`), is not read at all: it is no
// screen of the program's, and its redraw is read as it comes.
//
// Every decision goes through `Sessions::observe` with the agent's process,
// so once its exit is known nothing its screen shows changes the status.
// What the readings mean for the turn (when it ends, what is told) is the
// turn's alone (`Turn`, turn.h): the watch feeds it each reading and the
// deadlines it asked for, and the input, interrupt, typed keys and hooks
// feed it theirs; nothing here keeps a turn's state of its own.
//
// An agent whose adapter reads nothing on its screen (a plain shell) keeps
// none: new output is its change, and a screen is made from the scrollback
// only when someone asks for one (`shot`).
//
// Costs: no task while the screen is still and the turn wants no deadline
// (the watch parks on the feed, and the turn's task ends until its next
// message: turn_task.h); after output, one look once a redraw had
// 40 ms to arrive whole, and at most four looks a second while output keeps
// coming, each rendered on the runtime's compute thread, never on an io
// thread, and bounded (a watcher that fell behind renders the scrollback's
// end again rather than every byte it missed).
//
// Thread safety: every public member may be called from any thread or
// task. The watch task (one runs at a time) owns `last_text_`,
// `last_version_` and `last_look_`; `reading_` and `done_` are under `mu_`;
// the turn is its own task's, fed by messages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/adapters/adapter.h"
#include "core/adapters/hook_signal.h"
#include "core/adapters/registry.h"
#include "core/agent/turn.h"
#include "core/agent/turn_task.h"
#include "core/pty/screen.h"
#include "core/runtime/notify.h"

namespace re2 {
class RE2;
}
namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::pty {
class Proc;
}

namespace kelvo::agent {

// Applies a turn's actions to session `id`: through `Sessions::observe`
// with `proc` (skipped without one: a session whose agent's screen is
// gone), `Sessions::report`, the turn-end and exit announcements and
// checkpoints. (The keys the turn types are its task's own: turn_task.h.)
void apply_turn_actions(sessions::Sessions& sessions, checkpoints::Checkpoints& checkpoints, const std::string& id,
                        const pty::Proc* proc, const std::vector<TurnAction>& actions);

// A hook's report that concerns the turn: a prompt taken, a turn's end or
// failure, the agent's session ended.
struct TurnHook {
  adapters::HookSignal::Kind kind;
  std::optional<std::string> failure;  // for a failed turn; the program's words, for a notice it waits
  std::optional<std::string> message;  // for an end: the last message its turn was given
};

// The turn event a hook's report gives; `now` the screen as it came.
TurnEvent turn_event_of(const TurnHook& hook, const adapters::ScreenReading& now);

class AgentScreen : public std::enable_shared_from_this<AgentScreen> {
 public:
  // Starts following `proc`, which must not have printed yet (or the screen
  // begins with its scrollback), for session `id` whose agent `adapter` (an
  // element of `adapters`, kept alive here) runs in it.
  static std::shared_ptr<AgentScreen> start(std::shared_ptr<sessions::Sessions> sessions,
                                            std::shared_ptr<checkpoints::Checkpoints> checkpoints, std::string id,
                                            std::shared_ptr<pty::Proc> proc,
                                            std::shared_ptr<const adapters::Registry> adapters,
                                            const adapters::AgentAdapter& adapter);

  const std::shared_ptr<pty::Proc>& proc() const { return proc_; }
  // The session's turn while this program runs, and after its exit until
  // the next start.
  const std::shared_ptr<Turn>& turn() const { return turn_; }
  const adapters::AgentAdapter& adapter() const { return adapter_; }
  // The screen now, with everything printed so far rendered (on the
  // runtime's compute thread, `pty::ScreenFeed::look`).
  boost::asio::awaitable<pty::ScreenShot> shot();
  // What the screen showed when the watch last looked.
  adapters::ScreenReading reading();
  // What the screen shows now, everything printed so far rendered (nothing
  // for an agent whose screen is not kept).
  boost::asio::awaitable<adapters::ScreenReading> read_now();
  // Whether the screen shows the agent's prompt: as its adapter reads it,
  // or by its prompt pattern on what is drawn up to the cursor; true for an
  // agent with neither (nothing tells otherwise).
  boost::asio::awaitable<bool> at_prompt();
  // The error the agent's last screen shows, for a program that exited: as
  // its reader reads it; else, for a program that quit before (or instead
  // of) its own screen, the last line that reads as one among what it
  // printed after its last prompt (its frame's input box, or the last row
  // its prompt pattern matches), or among its last rows without either.
  boost::asio::awaitable<std::optional<std::string>> exit_error();
  // Completes once the agent's output has ended and all of it is rendered,
  // or after `limit`.
  boost::asio::awaitable<void> wait_ended(std::chrono::steady_clock::duration limit);

  // Types `text` into the agent as a message it takes as submitted: the
  // turn's task types it step by step (typing.h) and answers once its
  // submit keys went in, or refuses it with why (a `Conflict`: a dialog on
  // screen, the program still loading, the terminal not read). What
  // becomes of the message (taken, queued behind the turn at work, or left
  // in the box) the turn follows.
  boost::asio::awaitable<Result<void>> submit(std::string text);
  // Hands the program its launch prompt `text`, typed once it is up
  // (typing.h), the program given `load` to come up. One that finally
  // cannot go in is told, never dropped without a word: `last_error` and an
  // `error` notice (`launch_prompt_not_typed`), the session `idle`; the
  // program's exit drops it, as its exit is told.
  void type_at_launch(std::string text, std::chrono::steady_clock::duration load);
  // Stops the agent's turn (typing.h): its interrupt keys, as often as the
  // program asks; at a dialog, the program's key that cancels just the
  // question, or the `Conflict` `kAgentAsking`. The turn it stops is told as
  // stopped: no notice.
  boost::asio::awaitable<Result<void>> interrupt();
  // A hook's report about the turn (the screen is read as it comes: a
  // dialog the turn left holds its end).
  boost::asio::awaitable<void> hook(TurnHook hook);
  // The program was started with a prompt: until its screen shows work (or
  // asks, or fails), its prompt is the one it is about to take.
  void prompted();
  // Keys the user typed in the agent's terminal (Enter sends a message;
  // Esc and Ctrl-C may stop the turn, as the screen then shows).
  void typed(std::string_view keys);
  // Whether `keys` are exactly the presses of the interrupt keys the
  // program needs to stop a turn, when it needs more than one.
  bool presses_at_once(std::string_view keys) const;

 private:
  AgentScreen(std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<checkpoints::Checkpoints> checkpoints,
              std::string id, std::shared_ptr<pty::Proc> proc, std::shared_ptr<const adapters::Registry> adapters,
              const adapters::AgentAdapter& adapter);
 public:
  ~AgentScreen();

 private:

  static boost::asio::awaitable<void> run(std::shared_ptr<AgentScreen> self);
  void park(std::shared_ptr<AgentScreen> self);
  // The adapter's reading of `shot`; a blank screen of a program whose
  // reader knows its prompt is one still loading.
  adapters::ScreenReading read(const pty::ScreenShot& shot) const;
  // Renders what came, reads it and hands it to the turn; true once the
  // output ended.
  boost::asio::awaitable<bool> look();
  // A look the typing asked for, now.
  static boost::asio::awaitable<void> look_now(std::shared_ptr<AgentScreen> self);
  // Hands a look to the turn (its typing too), `changed` when its text
  // differs from the last the watch saw.
  void tell(const pty::ScreenLook& now, bool changed);

  std::shared_ptr<sessions::Sessions> sessions_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  const std::string id_;
  const std::shared_ptr<pty::Proc> proc_;
  // Its screen is kept only when the adapter reads it (`reads_screen`).
  const bool reads_screen_;
  const std::shared_ptr<pty::ScreenFeed> feed_;
  const std::shared_ptr<const adapters::Registry> adapters_;
  const adapters::AgentAdapter& adapter_;
  const std::shared_ptr<re2::RE2> prompt_pattern_;  // none, or one that compiled
  std::shared_ptr<Turn> turn_;                      // set by `start`

  runtime::Notify ended_;  // the output ended and is rendered
  // The program asked for bracketed paste, as the last look saw: a
  // message's text goes in paste brackets then, so that line ends in it
  // stay in the message.
  const std::shared_ptr<std::atomic<bool>> bracketed_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex mu_;
  adapters::ScreenReading reading_;  // guarded by mu_
  bool done_ = false;                // guarded by mu_

  // The watch task's own (one runs at a time):
  std::string last_text_;
  std::uint64_t last_version_ = 0;  // the feed's, for an agent whose screen is not kept
  std::chrono::steady_clock::time_point last_look_;
};

}  // namespace kelvo::agent
