// A session's agent: starting it (terminal agents in a pseudo-terminal,
// chat sessions handed to the chat service), the watchers that follow its
// output and exit, input (typed text and review comments) and interruption.
//
// Every status the watchers decide goes through `Sessions::observe`, so an
// agent's exit, once known, wins over anything it printed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/git.h"
#include "base/result.h"
#include "core/agent/questions.h"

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
struct Subscription;
}  // namespace kelvo::pty
namespace kelvo::adapters {
struct Heuristics;
}

namespace kelvo::agent {

using boost::asio::awaitable;

class AgentControl {
 public:
  AgentControl(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<chat::Chat> chat,
               std::shared_ptr<checkpoints::Checkpoints> checkpoints)
      : core_(std::move(core)), chat_(std::move(chat)), checkpoints_(std::move(checkpoints)) {}

  awaitable<Result<void>> start_agent(std::string session_id, bool resume);
  // Terminal input is handed to the agent's writer and not awaited; a
  // writer holding too much unread input refuses it at once with the
  // `Conflict` "the agent is not reading its input; try again later".
  awaitable<Result<void>> send_input(std::string session_id, std::string text);
  awaitable<Result<void>> interrupt(std::string session_id);
  // Takes back the first prompt of a session still being set up: once set
  // up, its agent starts without one and waits for the user. False when
  // there is none left to take (the agent was started, or it never had
  // one): a turn under way is `interrupt`'s to stop. Taken under the
  // session's start lock, so a start never gives a prompt taken back.
  awaitable<Result<bool>> withdraw_prompt(std::string session_id);
  // Review comments on the session's diff, sent to its agent as one
  // instruction.
  awaitable<Result<void>> send_comments(std::string session_id, std::vector<types::ReviewComment> comments);

 private:
  awaitable<Result<void>> start_agent_locked(std::string session_id, bool resume);
  // Detached watchers of a started agent.
  void watch_agent_exit(std::string session_id, std::shared_ptr<pty::Proc> proc);
  void type_when_ready(std::shared_ptr<pty::Proc> proc, pty::Subscription sub, std::string text);
  // The heuristics and the attention watch of one agent share `asking`.
  void spawn_heuristics(std::string session_id, std::shared_ptr<pty::Proc> proc, pty::Subscription sub,
                        const adapters::Heuristics& heuristics, std::shared_ptr<const QuestionState> asking);
  void spawn_attention_watch(std::string session_id, std::shared_ptr<pty::Proc> proc, pty::Subscription sub,
                             ScreenQuestions questions, std::shared_ptr<QuestionState> asking);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
};

}  // namespace kelvo::agent
