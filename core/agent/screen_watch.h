// One terminal agent's screen, and what it means for its session.
//
// Beside each agent's pseudo-terminal the core keeps the screen as the user
// sees it (`pty::ScreenFeed`). The agent's adapter reads it
// (`AgentAdapter::read_screen`), and the watch turns the reading into the
// session's status and notices:
// - the working indicator: `running`;
// - the idle prompt without it: `idle` (after a turn, an interrupt, a
//   resume), with a checkpoint "Agent went quiet" for agents that report no
//   turns through hooks; read when the screen comes to the prompt from
//   something else, so that a hook's word that the agent works stands
//   while the screen has not yet drawn the work;
// - a dialog (trust, sign-in, a choice): `waiting_for_input`, and one notice
//   per dialog: not again per key moving through it, nor while the same
//   dialog is still drawn after the answer, only once the screen has shown
//   something else in between or another dialog took its place;
// - an error banner: `idle` with the banner's words as `last_error` and an
//   `error` notice, once per banner (again only after the agent worked or
//   was sent a message since, or another banner); a banner on the first
//   screen that shows the prompt is an earlier turn's (a resumed
//   conversation) and reads as the prompt.
// Where the adapter reads nothing (a shell, a custom agent, Aider, or a
// screen its program never showed before), agents without hooks are judged
// by quiet time, as the text on screen changes: a change is `running`; a
// screen unchanged for the adapter's idle time is `waiting_for_input` when
// its prompt pattern matches what the screen shows up to the cursor, else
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
// Thread safety: `reading`, `shot`, `wait_ended` and `submit` may be called
// from any thread or task; the watch's own state is touched by the one watch
// task that runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

class AgentScreen {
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
  // Whether the screen shows the agent's prompt: as its adapter reads it,
  // or by its prompt pattern on what is drawn up to the cursor; true for an
  // agent with neither (nothing tells otherwise).
  boost::asio::awaitable<bool> at_prompt();
  // Completes once the agent's output has ended and all of it is rendered,
  // or after `limit`.
  boost::asio::awaitable<void> wait_ended(std::chrono::steady_clock::duration limit);

  // Types `text` into the agent as a message it takes as submitted, not as
  // part of a paste. A program whose adapter knows its prompt is first
  // given up to 5 s to draw a screen it reads (keys typed while it loads
  // are lost). Then: the text (in paste brackets when the program asked for
  // them, so that line ends in it stay in the message), then, once the
  // screen has taken it, `keys` on their own. Calls are served one at a
  // time. Fails only when the terminal refuses the bytes (see
  // `pty::Proc::write_queued`); the first write's refusal sends nothing.
  boost::asio::awaitable<Result<void>> submit(std::string text, std::string keys);
  // The user sent the agent a message by other means (Enter in its
  // terminal): a banner that follows is news even when its words are the
  // last one's.
  void asked();

 private:
  AgentScreen(std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<checkpoints::Checkpoints> checkpoints,
              std::string id, std::shared_ptr<pty::Proc> proc, std::shared_ptr<const adapters::Registry> adapters,
              const adapters::AgentAdapter& adapter);

  static boost::asio::awaitable<void> run(std::shared_ptr<AgentScreen> self);
  void park(std::shared_ptr<AgentScreen> self);
  // Renders what came, reads it and acts on it; true once the output ended.
  boost::asio::awaitable<bool> look();
  void act(const adapters::ScreenReading& reading, bool changed);
  // When a quiet period would end, for an agent judged by quiet time.
  std::optional<std::chrono::steady_clock::time_point> quiet_deadline() const;
  boost::asio::awaitable<void> went_quiet();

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
  const bool heuristics_;  // judged by quiet time where the screen says nothing
  const std::shared_ptr<re2::RE2> prompt_pattern_;  // none, or one that compiled
  const std::chrono::steady_clock::duration quiet_;

  runtime::Notify news_;   // output came while the watch waited for quiet
  runtime::Notify ended_;  // the output ended and is rendered
  runtime::AsyncMutex input_mu_;  // one `submit` at a time

  std::mutex mu_;
  adapters::ScreenReading reading_;  // guarded by mu_
  bool done_ = false;                // guarded by mu_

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
  std::atomic<bool> asked_{false};  // a message was sent since that banner
};

}  // namespace kelvo::agent
