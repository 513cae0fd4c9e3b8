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
// (the watch parks on the feed); after output, one look once a redraw had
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
#include "core/runtime/async_mutex.h"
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

// Input or an interrupt refused because the agent's screen shows a question:
// keys sent now would answer it.
inline constexpr std::string_view kAgentAsking = "the agent is asking you something; answer it in the terminal first";

// Applies a turn's actions to session `id`: through `Sessions::observe`
// with `proc` (skipped without one: a session whose agent's screen is
// gone), `Sessions::report`, the turn-end announcements and checkpoints;
// `write` types keys into the agent.
void apply_turn_actions(sessions::Sessions& sessions, checkpoints::Checkpoints& checkpoints, const std::string& id,
                        const pty::Proc* proc, const std::vector<TurnAction>& actions,
                        const std::function<void(std::string)>& write = {});

// A hook's report that concerns the turn: a prompt taken, a turn's end or
// failure, the agent's session ended.
struct TurnHook {
  adapters::HookSignal::Kind kind;
  std::optional<std::string> failure;  // for a failed turn
  bool told = false;                   // the session ended a turn with that failure already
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
  const adapters::AgentAdapter& adapter() const { return adapter_; }
  // The screen now, with everything printed so far rendered (on the
  // runtime's compute thread, `pty::ScreenFeed::look`).
  boost::asio::awaitable<pty::ScreenShot> shot();
  // What the screen showed when the watch last looked.
  adapters::ScreenReading reading();
  // What the screen shows now, everything printed so far rendered (nothing
  // for an agent whose screen is not kept).
  boost::asio::awaitable<adapters::ScreenReading> read_now();
  // From `shown`, the reading once `waits` no longer holds of it: read again
  // a settle after each change of the output `rx` watches; as it stands
  // once `deadline` passed or the output ended.
  boost::asio::awaitable<adapters::ScreenReading> read_while(
      pty::WatchReceiver& rx, adapters::ScreenReading shown, std::chrono::steady_clock::time_point deadline,
      const std::function<bool(const adapters::ScreenReading&)>& waits);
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

  // Types `text` into the agent as a message it takes as submitted, not as
  // part of a paste, whole or not at all. A program still on its start
  // screen (it reads `loading`, or nothing is drawn yet) is first given up
  // to `kLoading` to leave it; still loading then, on its own (alternate)
  // screen with nothing drawn, before any look read it past its start,
  // nothing is typed (keys typed meanwhile are lost) and the call fails
  // with a `Conflict`; a
  // screen its reader does not recognise takes the message at once. Text its reader
  // sees standing in its input box (what the program put back after a
  // stopped turn) is cleared first with the adapter's keys for it; the
  // message typed that the turn has not seen the program take (while the
  // agent worked, or at the prompt before its turn showed), standing there
  // (its Enter taken as a new line), is submitted first instead, and never
  // cleared. Then:
  // the text (in paste brackets when the program asked for them, so that
  // line ends in it stay in the message), then, once the screen has taken
  // it, `keys` on their own; at the prompt, a text that opens a menu
  // under the box (`AgentAdapter::menu_close_keys`) has the menu closed in
  // between, once the output stood still, so that `keys` submit the text
  // as typed rather than choose from the menu. Calls are served one at a time: the next waits
  // until the program showed it took this one's keys, but the caller does
  // not. Fails with the `Conflict` `kAgentAsking` when the screen, read
  // right before the text and again right before the keys, shows a
  // question (the keys would answer it): nothing more is sent, no key
  // reaches the dialog, and the text typed (or found in the box), which
  // the program keeps under the dialog, is taken back out with the
  // adapter's keys that clear the box once the dialog is gone and the box
  // shows it again (the turn's `Refused`).
  // Fails too when the terminal refuses the bytes (see
  // `pty::Proc::write_queued`); the first write's refusal sends nothing.
  // What becomes of the message (taken, queued behind the turn at work, or
  // left in the box) the turn follows.
  boost::asio::awaitable<Result<void>> submit(std::string text, std::string keys);
  // Stops the agent's turn: the adapter's interrupt keys, pressed once, or
  // for a turn at work as often as the adapter asks (`interrupt_presses`),
  // each once the screen redrew after the last while it still shows work;
  // a turn still at work a moment after the last press gets them again, a
  // few rounds at most (a program may take a press for nothing). A
  // message sent whose turn shows nothing yet is waited for
  // (`kTurnShownForStop` at most) and its turn stopped: one the program
  // took, for every program; one still in its box, for a program that
  // takes it from there a moment later (`stop_waits_for_turn`).
  // With a dialog on screen (a choice, not the trust or sign-in question
  // the program cannot go on without), the adapter's key that cancels just
  // the question instead; without one, or for those questions, the
  // `Conflict` `kAgentAsking` and nothing sent. The turn it stops is told
  // as stopped: no notice. Fails as the terminal's write does. A message
  // sent meanwhile is typed once the program showed the stop (the caller
  // does not wait for that).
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
  // Empties the box of `text`, the core's, left under a dialog now gone,
  // if the box still holds it (and nothing else) once no message is being
  // typed.
  static boost::asio::awaitable<void> clear_left(std::shared_ptr<AgentScreen> self, std::string text);
  // The interrupt keys, `presses` times a round while the turn works (see
  // `interrupt`); `now` is the reading before the first.
  boost::asio::awaitable<Result<void>> press(adapters::ScreenReading now, int presses);
  // The reading once the turn of the message sent shows: the prompt no
  // longer stands with the last turn drawn as at the send
  // (`turn_at_send`), the message in the box or taken from it; at most
  // `kTurnShownForStop`.
  boost::asio::awaitable<adapters::ScreenReading> until_turn_shows(std::string turn_at_send);
  // Waits until the program showed it took the message's keys, then lets
  // the next message go. `self` keeps the screen, and so the lock the
  // guard holds, alive until then: the program may end meanwhile and the
  // session drop its screen.
  static boost::asio::awaitable<void> release_after(std::shared_ptr<AgentScreen> self,
                                                    runtime::AsyncMutex::Guard guard, pty::Subscription sub);
  // Waits until the program showed the interrupt (a turn at work: until
  // its screen no longer shows work, a few seconds at most; else any
  // redraw), then lets the next message go.
  static boost::asio::awaitable<void> release_after_stop(std::shared_ptr<AgentScreen> self,
                                                         runtime::AsyncMutex::Guard guard, pty::Subscription sub,
                                                         bool working);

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
  runtime::AsyncMutex input_mu_;  // one `submit` at a time, never between an interrupt's presses

  std::mutex mu_;
  adapters::ScreenReading reading_;  // guarded by mu_
  bool done_ = false;                // guarded by mu_
  // A look read the program past its start (any state but loading or
  // unknown): keys typed now reach it.
  bool drawn_ = false;  // guarded by mu_

  // The watch task's own (one runs at a time):
  std::string last_text_;
  std::uint64_t last_version_ = 0;  // the feed's, for an agent whose screen is not kept
  std::chrono::steady_clock::time_point last_look_;
};

}  // namespace kelvo::agent
