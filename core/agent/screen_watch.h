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
//   tells: the checkpoint "Agent turn finished" and one `finished` notice
//   "Finished — ready for review."; the prompt of a start, a resume or a
//   turn the user stopped tells nothing (checkpoint "Agent went quiet").
//   After a message taken at the prompt, or a start with a prompt, the
//   prompt that follows is held until the screen shows work (a program
//   draws the message in its box a moment before it works on it); one
//   that stands for the quiet time is a turn already over, told as such;
// - a dialog (trust, sign-in, a choice): `waiting_for_input`, and one notice
//   per dialog: not again per key moving through it, nor while the same
//   dialog is still drawn after the answer, only once the screen has shown
//   something else in between or another dialog took its place;
// - an error banner: `idle` with the banner's words as `last_error` and one
//   `error` notice per failure, given once the banner stood still for a
//   moment (a banner read while still drawn would be told cut short); the
//   same banner, or part of it, tells nothing again until the agent worked
//   or was sent a message; a banner on the first screen that shows the
//   prompt is an earlier turn's (a resumed conversation) and reads as the
//   prompt. A turn's failure is told once whoever saw it first, its
//   screen or its hook (`claim_error_notice`).
// A message sent while the agent works waits in the program's queue: the
// turn end that follows (a hook's, or the screen's prompt) is not the
// session's, which stays `running` until the queued message's turn ends,
// with one notice then; a program that took the message into the turn
// under way ends with the prompt standing for the quiet time instead.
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
//
// An agent whose adapter reads nothing on its screen (a plain shell) keeps
// none: new output is its change, and a screen is made from the scrollback
// only when someone asks for one (`shot`).
//
// Costs: no task while the screen is still (the watch parks on the feed);
// after output, one look once a redraw had 40 ms to arrive whole, and at
// most four looks a second while output keeps coming, each rendered on the
// runtime's compute thread, never on an io thread, and bounded (a watcher
// that fell behind renders the scrollback's end again rather than every
// byte it missed).
//
// Thread safety: `reading`, `read_now`, `shot`, `wait_ended`, `submit`,
// `interrupt`, `turn_end_reported` and `claim_error_notice` may be called
// from any thread or task; the watch's own state is touched by the one
// watch task that runs at a time, what the callers share with it is under
// `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/adapters/adapter.h"
#include "core/adapters/registry.h"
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

// What becomes of a turn end an agent reported through its hook.
enum class ReportedEnd {
  tell,      // the session's turn ended: tell it
  question,  // a question is on screen: the session keeps waiting for its answer
  queued,    // a message queued during the turn runs next: the session keeps working
};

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
  // part of a paste. A program still on its start screen (it reads
  // `loading`, or nothing is drawn yet) is first given up to 5 s to leave
  // it (keys typed meanwhile are lost); a screen its reader does not
  // recognise takes the message at once. Then: the text (in paste brackets
  // when the program asked for them, so that line ends in it stay in the
  // message), then, once the screen has taken it, `keys` on their own.
  // Calls are served one at a time. Fails with the `Conflict`
  // `kAgentAsking` when the screen, read right before the text and again
  // right before the keys, shows a question (the keys would answer it):
  // nothing more is sent then. Fails too when the terminal refuses the
  // bytes (see `pty::Proc::write_queued`); the first write's refusal sends
  // nothing. A message sent while the screen shows the agent at work is
  // queued (see above).
  boost::asio::awaitable<Result<void>> submit(std::string text, std::string keys);
  // Stops the agent's turn: the adapter's interrupt keys, pressed once, or
  // for a turn at work as often as the adapter asks (`interrupt_presses`),
  // each once the screen redrew after the last while it still shows work. With a dialog on screen
  // (a choice, not the trust or sign-in question the program cannot go on
  // without), the adapter's key that cancels just the question instead;
  // without one, or for those questions, the `Conflict` `kAgentAsking`
  // and nothing sent. The turn it stops is told as stopped: no notice.
  // Fails as the terminal's write does.
  boost::asio::awaitable<Result<void>> interrupt();
  // The agent's hook reported the end of its turn: whether the session's
  // turn ended (read fresh from the screen: a question on it, or a message
  // queued during the turn, holds the end).
  boost::asio::awaitable<ReportedEnd> turn_end_reported();
  // The agent's hook reported a prompt submitted: a message queued during
  // a turn was taken (or the held turn end's queued message is at work),
  // so the hooks tell its end and nothing waits for it here.
  void prompt_taken();
  // The program was started with a prompt: until its screen shows work (or
  // asks, or fails), its prompt is the one it is about to take, not a
  // turn's end; one that stands for the quiet time is a turn already over
  // (a message taken at the prompt is followed the same way).
  void prompted();
  // True the first time in a turn that someone is about to tell a failure
  // of it: a failed turn is told once, by its hook or by its banner.
  bool claim_error_notice();
  // The user sent the agent a message by other means (Enter in its
  // terminal): a banner that follows is news even when its words are the
  // last one's.
  void asked();
  // The user pressed a key that stops a turn (Esc or Ctrl-C in its
  // terminal), at work or at a dialog it declines: the prompt that follows
  // is a stopped turn's.
  void stopping();

 private:
  AgentScreen(std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<checkpoints::Checkpoints> checkpoints,
              std::string id, std::shared_ptr<pty::Proc> proc, std::shared_ptr<const adapters::Registry> adapters,
              const adapters::AgentAdapter& adapter);

  static boost::asio::awaitable<void> run(std::shared_ptr<AgentScreen> self);
  // The turn under way ends stopped by the user (its prompt tells
  // nothing), and the messages queued behind it go back to the box.
  void stopped_turn();
  void park(std::shared_ptr<AgentScreen> self);
  // The adapter's reading of `shot`; a blank screen of a program whose
  // reader knows its prompt is one still loading.
  adapters::ScreenReading read(const pty::ScreenShot& shot) const;
  // Renders what came, reads it and acts on it; true once the output ended.
  boost::asio::awaitable<bool> look();
  void act(const adapters::ScreenReading& reading, bool changed);
  // When the watch next decides without new output: a banner standing
  // still, or a quiet period for an agent judged by quiet time.
  std::optional<std::chrono::steady_clock::time_point> quiet_deadline() const;
  boost::asio::awaitable<void> went_quiet();
  // Tells the banner read last, which stood still since.
  void settle_error();
  // A turn end held for a queued message: checked after each quiet period
  // until the queued turn shows work, or the prompt stands and ends it.
  void check_held_later();
  static boost::asio::awaitable<void> check_held(std::shared_ptr<AgentScreen> self);
  // Logs, once per program and version, that the reader does not
  // recognise the screen its program shows.
  void log_unrecognised();

  std::shared_ptr<sessions::Sessions> sessions_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  const std::string id_;
  const std::shared_ptr<pty::Proc> proc_;
  // Its screen is kept only when the adapter reads it (`reads_screen`).
  const bool reads_screen_;
  const std::shared_ptr<pty::ScreenFeed> feed_;
  const std::shared_ptr<const adapters::Registry> adapters_;
  const adapters::AgentAdapter& adapter_;
  const bool hooks_;       // the agent reports its turns through hooks
  // Judged by quiet time where the screen says nothing: an agent without
  // hooks, and one whose reader does not recognise what its program shows.
  const bool heuristics_;
  const std::shared_ptr<re2::RE2> prompt_pattern_;  // none, or one that compiled
  const std::chrono::steady_clock::duration quiet_;

  runtime::Notify news_;   // output came while the watch waited for quiet
  runtime::Notify ended_;  // the output ended and is rendered
  runtime::AsyncMutex input_mu_;  // one `submit` at a time

  std::mutex mu_;
  adapters::ScreenReading reading_;  // guarded by mu_
  bool done_ = false;                // guarded by mu_
  int queued_ = 0;            // messages sent while the agent worked, their turns not begun; guarded by mu_
  bool held_ = false;
  std::atomic<bool> awaiting_work_{false};  // set by `prompted` and by a message taken at the prompt, until the screen shows work
  bool prompt_held_ = false;  // the watch task's: a prompt read while awaiting work, not yet taken         // a turn end held for one of them, its turn not yet at work; guarded by mu_
  bool checking_ = false;     // a check of a held turn end is under way; guarded by mu_
  bool error_told_ = false;   // the failure of the turn of the last message was told; guarded by mu_

  // The watch task's own (one runs at a time):
  std::string last_text_;
  std::uint64_t last_version_ = 0;  // the feed's, for an agent whose screen is not kept
  std::chrono::steady_clock::time_point last_change_;
  std::chrono::steady_clock::time_point last_look_;
  bool active_ = true;       // the screen changed since the last quiet decision
  std::string told_dialog_;  // the dialog the user was last told of, until another screen
  std::string told_error_;   // the banner last reported
  bool worked_ = false;      // the working indicator showed since that banner
  bool seen_prompt_ = false;  // a prompt or banner was read before
  adapters::ScreenState last_state_ = adapters::ScreenState::unknown;  // at the last look
  bool in_turn_ = false;     // the working indicator showed since the last prompt or banner
  std::optional<adapters::ScreenReading> pending_error_;  // a banner read, told once it stands still
  adapters::ScreenState before_error_ = adapters::ScreenState::unknown;  // the reading before it
  bool unrecognised_logged_ = false;
  std::atomic<bool> asked_{false};     // a message was sent since that banner
  std::atomic<bool> stopping_{false};  // the turn at work was told to stop
};

}  // namespace kelvo::agent
