// A session's agent: starting it (terminal agents in a pseudo-terminal,
// chat sessions handed to the chat service), the watchers that follow its
// output and exit, input (typed text and review comments) and interruption.
//
// A terminal agent's status, questions and errors come from its rendered
// screen (`AgentScreen`, screen_watch.h); every status decided from it goes
// through `Sessions::observe`, so an agent's exit, once known, wins over
// anything it printed. An agent that exits with an error on its last screen
// says so: `last_error` "The agent exited (code N): <the error>" and an
// `error` notice, instead of "The agent stopped.".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/git.h"
#include "base/result.h"
#include "core/agent/screen_watch.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::checkpoints {
class Checkpoints;
}
namespace kelvo::pty {
class Proc;
}  // namespace kelvo::pty

namespace kelvo::agent {

using boost::asio::awaitable;

// How long input to a session still starting waits for its agent to run:
// as long as a message waits for a program still loading to come up.
inline constexpr auto kStartWait = std::chrono::seconds(5);
// Input or an interrupt to a terminal session without a live agent.
inline constexpr std::string_view kAgentNotRunning = "the agent is not running; resume it first";
// Input refused because the session is still starting past that wait.
inline constexpr std::string_view kStillStarting =
    "the session is still starting; send the message again once its agent runs";

class AgentControl : public std::enable_shared_from_this<AgentControl> {
 public:
  AgentControl(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<chat::Chat> chat,
               std::shared_ptr<checkpoints::Checkpoints> checkpoints)
      : core_(std::move(core)), chat_(std::move(chat)), checkpoints_(std::move(checkpoints)) {}

  // A program that takes its first prompt typed is handed it at its start
  // (`AgentScreen::type_at_launch`), given `$KELVO_AGENT_LOAD_SECS` seconds
  // (else 30) to come up.
  awaitable<Result<void>> start_agent(std::string session_id, bool resume);
  // Terminal input is typed as the agent takes a submitted message (text,
  // then its submit keys on their own once its screen took the text; see
  // `AgentScreen::submit`), handed to the agent's writer and not awaited;
  // a writer holding too much unread input refuses it at once with the
  // `Conflict` "the agent is not reading its input; try again later".
  // While its screen shows a question, nothing is typed: the `Conflict`
  // "the agent is asking you something; answer it in the terminal first".
  // A session still starting (`setting_up`: its worktree made, its setup
  // run, then its agent launched) is waited for, `kStartWait` at most, and
  // the text typed once its agent runs; past that wait, the `Conflict`
  // `kStillStarting`. "the agent is not running; resume it first" without
  // a live agent otherwise (its setup failed included).
  awaitable<Result<void>> send_input(std::string session_id, std::string text);
  // The adapter's interrupt keys, pressed as often as it asks; with a
  // question on screen, its key that cancels just the question, or the
  // `Conflict` "the agent is asking you something; answer it in the
  // terminal first" when it has none (`AgentScreen::interrupt`). "the agent
  // is not running; resume it first" for a terminal without a live agent,
  // "the agent is not running" for a chat without its process.
  awaitable<Result<void>> interrupt(std::string session_id);
  // Takes back the first prompt of a session still being set up: once set
  // up, its agent starts without one and waits for the user. False when
  // there is none left to take (the agent was started, or it never had
  // one): a turn under way is `interrupt`'s to stop. Taken under the
  // session's start lock, so a start never gives a prompt taken back.
  awaitable<Result<bool>> withdraw_prompt(std::string session_id);
  // Keys the user typed into the agent's terminal (`proc`): they answer
  // what the agent asked, unless the screen still shows the dialog; for an
  // agent whose screen its adapter reads, the screen alone says what they
  // led to. A program that stops a turn only on several presses of its
  // interrupt keys, each once it showed the last, takes them written in
  // one go as nothing (OpenCode and two Escs): the user's keys that are
  // exactly those presses are the session's `interrupt`, pressed apart,
  // and true says they are not to be written.
  bool typed(std::string_view session_id, const pty::Proc& proc, std::string_view keys);
  // The session's agent reported through its hook something of its turn
  // (a prompt taken, the turn's end or failure, its session's end): the
  // session's turn takes it (`Turn`, turn.h), and says what the session is
  // told. The hooks a program ran in its last moments, come within
  // `last_hooks_window` of its exit being told, change nothing: its turn
  // ended with it. A session without a live screen otherwise (a hook called
  // by something else) keeps a turn of hook reports alone.
  awaitable<void> hook_turn(std::string session_id, TurnHook hook);
  // The session is archived: nothing of its turn is kept.
  void forget(std::string_view session_id);
  // Whether anything of the session's turn is kept (its agent's screen, a
  // turn of hook reports, or the last hooks' window of an exited agent):
  // for tests and reports.
  bool holds_turn(std::string_view session_id);
  // How long after an agent's exit was told its last hooks may still come
  // (10 s; tests shorten it). Set before use.
  void set_last_hooks_window(std::chrono::milliseconds window) { last_hooks_window_ = window; }
  // Review comments on the session's diff, sent to its agent as one
  // instruction.
  awaitable<Result<void>> send_comments(std::string session_id, std::vector<types::ReviewComment> comments);

 private:
  awaitable<Result<void>> start_agent_locked(std::string session_id, bool resume);
  // The agent of a terminal session still starting, once it runs (see
  // `send_input`).
  awaitable<Result<std::shared_ptr<pty::Proc>>> agent_once_started(std::string session_id);
  // The screen of the session's agent `proc`, while it runs.
  std::shared_ptr<AgentScreen> screen_of(std::string_view session_id, const pty::Proc& proc);
  // Detached watchers of a started agent.
  void watch_agent_exit(std::string session_id, std::shared_ptr<pty::Proc> proc,
                        std::shared_ptr<AgentScreen> screen);
  // `self` is this object, held by the task's frame: the exit's handling
  // waits for the last screen, and a stopping core may let go of this
  // object meanwhile.
  static awaitable<void> exit_handling(std::shared_ptr<AgentControl> self, std::string id,
                                       std::shared_ptr<pty::Proc> proc, std::shared_ptr<AgentScreen> screen, int code);
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
  std::mutex screens_mu_;
  // Each session's agent screen, while its agent runs.
  std::map<std::string, std::shared_ptr<AgentScreen>, std::less<>> screens_;  // guarded by screens_mu_
  // The turns of sessions that report through hooks without a live screen.
  std::map<std::string, std::shared_ptr<Turn>, std::less<>> hook_turns_;  // guarded by screens_mu_
  // Sessions whose agent exited: until when its last hooks may still come.
  // Nothing of the agent (its screen, its terminal, its turn) is kept.
  std::map<std::string, TurnClock::time_point, std::less<>> last_hooks_;  // guarded by screens_mu_
  std::chrono::milliseconds last_hooks_window_{std::chrono::seconds(10)};
};

}  // namespace kelvo::agent
