// The turn's transitions, event sequence by event sequence: what the
// session's status becomes and what the user is told. The session is played
// by `next_status`, as `Sessions::observe` and `report` apply it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/program_events.h"
#include "core/agent/turn.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using adapters::BoxState;
using adapters::QuestionKind;
using adapters::ScreenReading;
using adapters::ScreenState;
using sessions::Signal;
using types::SessionStatus;

// What a session's agent reports, and what its program does with keys.
struct Agent {
  TurnTraits traits;
  ProgramQuirks quirks;
};

// Gemini and OpenCode: a reader of their own, no hooks.
Agent screen_agent(int stop_presses = 1) {
  return Agent{TurnTraits{.hooks = false, .heuristics = true, .knows_prompt = true, .quiet = 5s},
               ProgramQuirks{.stop_presses = stop_presses, .answer_under_prompt = true}};
}
// OpenCode: two Escs stop a turn, the second within the 5 s it asks for it.
Agent asks_second_press_agent() {
  Agent agent = screen_agent(2);
  agent.quirks.next_press_within = 5s;
  return agent;
}
// Gemini: its reader says which message a banner stands under.
Agent names_message_agent() {
  Agent agent = screen_agent();
  agent.quirks.banner_names_its_message = true;
  return agent;
}
// Gemini: it runs a message queued behind a stopped turn at the stop.
Agent runs_queued_agent() {
  Agent agent = screen_agent();
  agent.quirks.queue_at_stop = QueueAtStop::run;
  return agent;
}
// Claude Code and Codex: a reader and hooks.
Agent hook_agent() {
  return Agent{TurnTraits{.hooks = true, .heuristics = false, .knows_prompt = true, .quiet = 4s},
               ProgramQuirks{}};
}
// Claude Code: its hooks report failures too, with their words.
Agent failure_hook_agent() {
  Agent agent = hook_agent();
  agent.traits.failure_hooks = true;
  return agent;
}
// Codex: what its hooks are handed holds the conversation and the answer,
// so any turn's end may go unreported.
Agent codex_agent() {
  Agent agent = hook_agent();
  agent.traits.hooks_may_miss_end = true;
  return agent;
}
// A shell or a custom agent: nothing read, judged by quiet time.
Agent quiet_agent() {
  return Agent{TurnTraits{.hooks = false, .heuristics = true, .knows_prompt = false, .quiet = 4s},
               ProgramQuirks{}};
}

// One session's turn, played event by event.
class Session {
 public:
  Session(Agent agent, SessionStatus status)
      : traits_(std::move(agent.traits)), program_(agent.quirks), status_(status) {}

  void launched() { post(turn_event::Launched{}); }
  void look(ScreenState state, std::string what = {}, BoxState box = BoxState::unknown, std::string box_text = {}) {
    ScreenReading r;
    r.state = state;
    r.what = std::move(what);
    r.box = box;
    r.box_text = std::move(box_text);
    post(program_.look(r, true, now_));
  }
  // A prompt whose conversation shows `last_turn` as the last turn ended.
  void prompt_after(std::string last_turn, BoxState box = BoxState::empty, std::string box_text = {}) {
    ScreenReading r;
    r.state = ScreenState::prompt;
    r.box = box;
    r.box_text = std::move(box_text);
    r.last_turn = std::move(last_turn);
    post(program_.look(r, true, now_));
  }
  // A failed turn's banner, standing under the message `under`.
  void banner(std::string what, std::string under, BoxState box = BoxState::empty, std::string box_text = {}) {
    ScreenReading r;
    r.state = ScreenState::error;
    r.what = std::move(what);
    r.under = std::move(under);
    r.box = box;
    r.box_text = std::move(box_text);
    post(program_.look(r, true, now_));
  }
  // Work under the message `under`.
  void working_under(std::string under) {
    ScreenReading r;
    r.state = ScreenState::working;
    r.box = BoxState::empty;
    r.under = std::move(under);
    post(program_.look(r, true, now_));
  }
  // A dialog, with its own words when they matter (`words`).
  void ask(std::string title, QuestionKind kind = QuestionKind::other, std::string words = {}) {
    ScreenReading r;
    r.state = ScreenState::question;
    r.question = kind;
    r.what = std::move(title);
    r.dialog = std::move(words);
    post(program_.look(r, true, now_));
  }
  // The dialog, its "no" chosen: Enter on it declines.
  void ask_no_chosen(std::string title) {
    ScreenReading r;
    r.state = ScreenState::question;
    r.what = std::move(title);
    r.declining = true;
    post(program_.look(r, true, now_));
  }
  // The dialog standing, with `text` typed into the box under it.
  void typed_under_dialog(std::string text) {
    ScreenReading r = state_.seen.last;
    r.box = BoxState::holds;
    r.box_text = std::move(text);
    post(program_.look(r, true, now_));
  }
  // The same screen looked at again.
  void same() { post(program_.look(state_.seen.last, false, now_)); }
  void sent(std::string text = {}) { post(program_.event(turn_event::Sent{false, now_, false, std::move(text)})); }
  void queued(std::string text = {}) { post(program_.event(turn_event::Sent{true, now_, false, std::move(text)})); }
  void command() { post(turn_event::Sent{false, now_, true}); }
  void keys(std::string keys) {
    for (const TurnEvent& e : program_.keys(keys, state_.seen.last, now_)) post(e);
  }
  void interrupt(ScreenState now, QuestionKind kind = QuestionKind::other) {
    ScreenReading r;
    r.state = now;
    r.question = kind;
    for (const TurnEvent& e : program_.press(r, now_)) post(e);
  }
  void hook_prompt() { post(turn_event::HookPrompt{}); }
  void hook_stop(ScreenState now = ScreenState::prompt) {
    ScreenReading r;
    r.state = now;
    post(turn_event::HookStop{r, now_});
  }
  // A hook's end that names `message` as the last its turn was given.
  void hook_stop_of(std::string message, ScreenState now = ScreenState::prompt) {
    ScreenReading r;
    r.state = now;
    post(turn_event::HookStop{r, now_, std::move(message)});
  }
  void hook_failure(std::string text, ScreenState now = ScreenState::prompt) {
    ScreenReading r;
    r.state = now;
    post(turn_event::HookFailure{std::move(text), r, now_});
  }
  void ended() { post(turn_event::Ended{}); }
  void refused(std::string text) { post(turn_event::Refused{std::move(text)}); }
  void held(bool on = true) { post(turn_event::MessageHeld{on}); }
  // Time passes; every deadline the turn asked for meanwhile comes.
  void wait(TurnClock::duration d) {
    now_ += d;
    for (int i = 0; i < 10; ++i) {
      const auto at = deadline(state_, traits_);
      if (!at || *at > now_) return;
      post(turn_event::Tick{now_, false});
    }
    ADD_FAILURE() << "a deadline that never passes";
  }

  std::optional<std::string> awaited() const { return awaited_message(state_); }
  bool launch_unseen() const { return launch_not_begun(state_); }
  SessionStatus status() const { return status_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  const std::vector<std::string>& told() const { return told_; }

 private:
  void post(const TurnEvent& event) {
    bool changed = true;
    const StepResult result = step(state_, traits_, event);
    if (auto broken = broken_invariant(state_)) ADD_FAILURE() << "after " << event.index() << ": " << *broken;
    for (const TurnAction& a : result.actions) {
      if (a.if_changed && !changed) continue;
      switch (a.kind) {
        case TurnAction::Kind::observe:
        case TurnAction::Kind::report:
          if (auto next = sessions::next_status(status_, a.signal, false)) {
            status_ = *next;
            last_error_ = a.text;
            changed = true;
          } else {
            changed = false;
          }
          break;
        case TurnAction::Kind::finished:
          told_.push_back("finished");
          break;
        case TurnAction::Kind::failed:
          told_.push_back("error: " + a.text.value_or(""));
          break;
        case TurnAction::Kind::question:
          if (status_ == SessionStatus::waiting_for_input) told_.push_back("question");
          break;
        case TurnAction::Kind::submit_again:
          told_.push_back("keys " + submit_standing(a.text.value_or(""), "\r"));
          break;
        case TurnAction::Kind::clear_box:
          told_.push_back("clear " + a.text.value_or(""));
          break;
        case TurnAction::Kind::log_unrecognised:
        case TurnAction::Kind::note:
        case TurnAction::Kind::stopped:
        case TurnAction::Kind::turn_checkpoint:
        case TurnAction::Kind::quiet_checkpoint:
        case TurnAction::Kind::exited:
          break;
      }
    }
  }

  TurnTraits traits_;
  ProgramEvents program_;
  TurnState state_;
  TurnClock::time_point now_ = TurnClock::time_point{} + 1h;
  SessionStatus status_;
  std::optional<std::string> last_error_;
  std::vector<std::string> told_;
};

struct Case {
  const char* name;
  Agent agent;
  SessionStatus from;
  std::function<void(Session&)> events;
  SessionStatus status;
  std::vector<std::string> told;
  std::optional<std::string> last_error = std::nullopt;
};

const auto W = ScreenState::working;
const auto P = ScreenState::prompt;
const auto E = ScreenState::error;
const auto idle = SessionStatus::idle;
const auto running = SessionStatus::running;
const auto waiting = SessionStatus::waiting_for_input;

// A turn at work whose second message the program took before any look saw
// it in the box, then the turn's end.
void taken_unseen_at_work(Session& r) {
  r.sent("Work");
  r.look(W, "", BoxState::empty);
  r.queued("Queued");
  r.look(W, "", BoxState::empty);
  r.look(P, "", BoxState::empty);
  r.wait(2s);
}

// A message typed at the prompt, then the next before the first's work
// showed: the next stands in the box under that work (its Enter a new
// line), a settle and a look later.
void typed_before_work_showed(Session& r) {
  r.sent("First");
  r.look(P, "", BoxState::empty);
  r.sent("Then");
  r.look(W, "", BoxState::holds, "Then\n");
  r.wait(2s);
  r.look(W, "", BoxState::holds, "Then\n");
}

// A message left in the box at the prompt: its submit keys typed once
// more a settle later, and the box seen unchanged after them.
void submitted_again(Session& r) {
  r.sent();
  r.look(P, "", BoxState::holds, "Say hi");
  r.wait(2s);
  ASSERT_EQ(r.told(), std::vector<std::string>{"keys \r"});
  r.same();
}

// A message typed while the program loads a conversation, then the banner
// the conversation ends in drawn as it finishes loading, under `under`
// (its box holding the message's text where `box` says so), standing a
// while.
void typed_as_it_loads(Session& r, std::string under, BoxState box = BoxState::empty) {
  r.look(ScreenState::loading);
  r.sent("After the resume");
  r.look(ScreenState::loading);
  r.banner("[API Error: 400]", std::move(under), box, box == BoxState::holds ? "After the resume" : "");
  r.wait(2s);
}

// A reading whose box is `box`, holding `text`.
ScreenReading box_reading(ScreenState state, BoxState box, std::string text) {
  ScreenReading r;
  r.state = state;
  r.box = box;
  r.box_text = std::move(text);
  return r;
}

TEST(Turn, EachSequenceGivesItsStatusAndNotices) {
  const std::vector<Case> cases = {
      // ---- Programs that report no turns: the screen ends them.
      {"a turn told once its prompt stands", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(P);
         r.wait(1s);
         ASSERT_EQ(r.status(), running) << "told before the prompt stood";
         r.wait(1s);
       },
       idle, {"finished"}},
      {"a prompt between a turn and the queued one's tells nothing", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.look(P);
         r.wait(500ms);
         r.look(W);
         ASSERT_TRUE(r.told().empty());
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a folded message's end is told when the prompt stands, not after the quiet time", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a stream broken after some text is one error", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(P);
         r.wait(1s);
         r.look(E, "Overloaded");
         r.wait(1s);
       },
       idle, {"error: Overloaded"}, "Overloaded"},
      {"a turn no look saw at work is told after the quiet time", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(P);
         r.wait(6s);
       },
       idle, {"finished"}},
      // Gemini 0.53.0 stopped while it waited to send a broken stream again:
      // the message after the stop is taken and its answer streams under the
      // prompt with no working row, pausing less than the quiet time
      // between its parts (the retries); a command changes the screen too,
      // and is no work.
      {"a message taken whose answer streams under the prompt works until it stops coming", screen_agent(), idle,
       [](Session& r) {
         r.look(P, {}, BoxState::holds, "Right after");
         r.sent();
         r.look(P, {}, BoxState::empty);
         ASSERT_EQ(r.status(), running) << "a message taken, its answer drawn, read idle";
         r.wait(4s);
         r.look(P, {}, BoxState::empty);
         r.wait(4s);
         ASSERT_EQ(r.status(), running);
         ASSERT_TRUE(r.told().empty());
         r.wait(2s);
       },
       idle, {"finished"}},
      // Hooks that report turns' ends only (no prompts): two messages a
      // moment apart run as two turns, the first's end is no session's end.
      {"a message right behind another waits behind its turn, one end told", hook_agent(), idle,
       [](Session& r) {
         r.sent("First");
         r.sent("Second");
         r.look(W);
         r.look(P);
         r.hook_stop();
         ASSERT_TRUE(r.told().empty()) << "the first turn's end told";
         r.look(W);
         r.look(P);
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a prompt typed for the launch is its first turn's own", hook_agent(), idle,
       [](Session& r) {
         r.launched();
         r.sent("Do it");
         r.look(W);
         r.look(P);
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a message whose turn hooks report reads no work from the prompt changing", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(P, {}, BoxState::empty);
         ASSERT_EQ(r.status(), idle) << "read as work before its hook";
         r.hook_prompt();
         r.look(W);
         r.look(P);
         r.hook_stop();
       },
       idle, {"finished"}},
      // Gemini and Codex draw their goodbye after "/exit", a screen their
      // readers do not know, then quit.
      {"a command's screen the reader does not know is no work", screen_agent(), idle,
       [](Session& r) {
         r.command();
         r.look(P, {}, BoxState::empty);
         r.look(ScreenState::unknown);
         ASSERT_EQ(r.status(), idle) << "read running as it said goodbye";
         r.wait(6s);
         r.ended();
       },
       idle, {}},
      {"without a reader, a command's output is work as any", quiet_agent(), idle,
       [](Session& r) {
         r.command();
         r.look(ScreenState::unknown);
         ASSERT_EQ(r.status(), running);
         r.wait(5s);
       },
       idle, {}},
      {"a command whose screen changes reads no work", screen_agent(), idle,
       [](Session& r) {
         r.command();
         r.look(P, {}, BoxState::empty);
         ASSERT_EQ(r.status(), idle) << "a command read as work";
         r.wait(6s);
       },
       idle, {"finished"}},
      // OpenCode after a stop: the box emptied, and nothing of the turn
      // drawn for seconds; then its work.
      {"a message taken whose turn is slow to begin works on", screen_agent(2), idle,
       [](Session& r) {
         r.prompt_after("Count ▣ Build · interrupted");
         r.prompt_after("Count ▣ Build · interrupted", BoxState::holds, "try 2");
         r.sent();
         r.prompt_after("Count ▣ Build · interrupted");
         ASSERT_EQ(r.status(), running) << "a message taken read idle";
         r.wait(8s);
         ASSERT_EQ(r.status(), running);
         ASSERT_TRUE(r.told().empty());
         r.look(W);
         r.prompt_after("try 2 One, two ▣ Build · 9.1s");
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a message taken whose turn never shows is told so", screen_agent(2), idle,
       [](Session& r) {
         r.prompt_after("Count ▣ Build · interrupted");
         r.sent();
         r.prompt_after("Count ▣ Build · interrupted");
         r.wait(kTurnStartWait);
       },
       idle, {"error: " + std::string(kTurnNotStarted)}, std::string(kTurnNotStarted)},
      {"a turn over before a look saw it, its end drawn, is told after the quiet time", screen_agent(2), idle,
       [](Session& r) {
         r.prompt_after("Count ▣ Build · 3.0s");
         r.sent();
         r.prompt_after("Say hi Hi! ▣ Build · 1.2s");
         r.wait(6s);
       },
       idle, {"finished"}},
      {"a command taken that draws no turn is over at the quiet time", screen_agent(2), idle,
       [](Session& r) {
         r.prompt_after("Count ▣ Build · 3.0s");
         r.command();
         r.prompt_after("Count ▣ Build · 3.0s");
         r.wait(6s);
       },
       idle, {"finished"}},
      {"a message taken and then stopped before its turn showed tells nothing", screen_agent(2), idle,
       [](Session& r) {
         r.prompt_after("Count ▣ Build · 3.0s");
         r.sent();
         r.prompt_after("Count ▣ Build · 3.0s");
         r.interrupt(P);
         r.wait(6s);
       },
       idle, {}},
      {"a turn no look saw at work clears the failure before it", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(E, "Model stream ended");
         r.wait(1s);
         r.sent();
         r.look(P);
         r.wait(6s);
         EXPECT_EQ(r.last_error(), std::nullopt) << "the failure before outlived a finished turn";
       },
       idle, {"error: Model stream ended", "finished"}},
      {"a message left in the box is submitted once more, then reported, never finished", screen_agent(), idle,
       [](Session& r) {
         ASSERT_NO_FATAL_FAILURE(submitted_again(r));
         r.wait(7s);
       },
       idle, {"keys \r", "error: " + std::string(kMessageNotTaken)}, std::string(kMessageNotTaken)},
      // A loaded program may take it seconds after the keys went in again.
      {"a message submitted again and taken seconds later is no failure", screen_agent(), idle,
       [](Session& r) {
         ASSERT_NO_FATAL_FAILURE(submitted_again(r));
         r.wait(4s);
         r.look(W);
         r.look(P);
         r.wait(6s);
       },
       idle, {"keys \r", "finished"}},
      {"a message left in the box under the last failure's banner is no failure, and submitted again",
       screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(E, "Overloaded");
         r.wait(1s);
         r.sent();
         r.look(E, "Overloaded", BoxState::holds, "Again\n");
         r.wait(2s);
         r.same();
         r.wait(7s);
       },
       idle, {"error: Overloaded", "keys \x7f\r", "error: " + std::string(kMessageNotTaken)},
       std::string(kMessageNotTaken)},
      {"a message the box showed before its submit keys, and nothing drawn after, is submitted again",
       screen_agent(), idle,
       [](Session& r) {
         r.look(P, "", BoxState::holds, "Say hi");
         r.sent();
         r.wait(2s);
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \r"});
         r.wait(7s);
       },
       idle, {"keys \r", "error: " + std::string(kMessageNotTaken)}, std::string(kMessageNotTaken)},
      {"an Enter taken as a new line is taken back before the next", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(P, "", BoxState::holds, "Say hi\n");
         r.wait(2s);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"keys \x7f\r", "finished"}},
      {"a start's prompt tells nothing", screen_agent(), running,
       [](Session& r) {
         r.look(ScreenState::loading);
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      // Codex: a message posted while it loads is typed once its prompt
      // shows; the session worked on from the start to that turn's end.
      {"a start's prompt with a message held reads no idle before it goes in", hook_agent(), running,
       [](Session& r) {
         r.held();
         r.look(ScreenState::loading);
         r.look(P, "", BoxState::empty);
         ASSERT_EQ(r.status(), running) << "idle while the message waited to be typed";
         r.sent("Say hi");
         r.held(false);
         r.look(P, "", BoxState::holds, "Say hi");
         r.hook_prompt();
         r.look(W);
         r.look(P);
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a start's prompt with a message held and given up is told", screen_agent(), running,
       [](Session& r) {
         r.held();
         r.look(ScreenState::loading);
         r.look(P, "", BoxState::empty);
         r.held(false);
         ASSERT_EQ(r.status(), idle);
         r.wait(10s);
       },
       idle, {}},
      // A resumed conversation that ends in a failure, a message typed
      // while the program still loads it: the banner drawn again under the
      // conversation's last message (or where that scrolled away) is not
      // the new message's failure; under the new message, it is.
      {"a resumed conversation's banner after a message typed as it loads is no failure of it", screen_agent(),
       running, [](Session& r) { typed_as_it_loads(r, "Again [fail:400]"); }, idle, {}},
      {"a resumed conversation's banner, its message scrolled away, after a message typed as it loads is no "
       "failure of it",
       names_message_agent(), running, [](Session& r) { typed_as_it_loads(r, ""); }, idle, {}},
      {"a banner under no message a reader that cannot tell finds, after a message typed as it loads, is its failure",
       screen_agent(), running, [](Session& r) { typed_as_it_loads(r, ""); }, idle, {"error: [API Error: 400]"},
       "[API Error: 400]"},
      {"a banner under the message typed as the program loads is its failure", screen_agent(), running,
       [](Session& r) { typed_as_it_loads(r, "After the\nresume"); }, idle, {"error: [API Error: 400]"},
       "[API Error: 400]"},
      // Its text typed as it loads stands in its box under the banner, its
      // Enter lost: typed again, the box empties under that banner a moment
      // before the message and its work are drawn.
      {"a resumed conversation's banner over the message typed as it loads, the box emptied under it, is no "
       "failure of it",
       screen_agent(), running,
       [](Session& r) {
         typed_as_it_loads(r, "Say hi", BoxState::holds);
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \r"});
         r.banner("[API Error: 400]", "Say hi", BoxState::empty);
         r.wait(1s);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"keys \r", "finished"}},
      {"a banner under no message the reader can tell, after the prompt, is the message's failure", screen_agent(),
       running,
       [](Session& r) {
         r.look(P, "", BoxState::empty);
         r.sent("After the resume");
         r.banner("[API Error: 400]", "");
         r.wait(2s);
       },
       idle, {"error: [API Error: 400]"}, "[API Error: 400]"},
      {"a launch's prompt drawn in the box is no turn's end", screen_agent(), running,
       [](Session& r) {
         r.launched();
         r.look(P);
         r.wait(1s);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},

      // Gemini 0.53.0 sends a failed message again with the next, which
      // fails with the same words at once: under the new message, they are
      // its failure; the old banner seen again after the send is not.
      {"a new turn's banner with the last one's words is told", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.sent();
         r.banner("400 invalid", "Say hi", BoxState::holds, "Again");
         r.banner("400 invalid", "Say hi");
         r.banner("400 invalid", "Again");
         r.wait(1s);
       },
       idle, {"error: 400 invalid", "error: 400 invalid"}, "400 invalid"},
      // Gemini empties its box under the last turn's banner a moment before
      // it draws the message it took; on a loaded machine no look may see
      // that turn's work, only its answer at the prompt.
      {"a message taken under the last failure's banner is a turn, even with no work seen", screen_agent(), running,
       [](Session& r) {
         r.launched();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.sent();
         r.banner("400 invalid", "Say hi", BoxState::holds, "After the failure");
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.look(P, "", BoxState::empty);
         r.wait(6s);
         EXPECT_EQ(r.last_error(), std::nullopt) << "the failure before outlived a finished turn";
       },
       idle, {"error: 400 invalid", "finished"}},
      {"a message taken under the last failure's banner, with nothing drawn after, is over at the quiet time",
       screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.sent();
         r.banner("400 invalid", "Say hi", BoxState::holds, "After the failure");
         r.banner("400 invalid", "Say hi");
         r.wait(6s);
       },
       idle, {"error: 400 invalid", "finished"}},
      // Gemini's command menu drawn over its box reads as nothing known:
      // the banner under it, read again once the menu narrowed, is the old.
      {"the old banner read again after an unknown screen, as a command is typed, is not told", screen_agent(),
       idle,
       [](Session& r) {
         r.sent();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.banner("400 invalid", "Say hi", BoxState::holds, "/exit");
         r.look(ScreenState::unknown);
         r.banner("400 invalid", "Say hi", BoxState::holds, "/exit");
         r.sent();
         r.wait(1s);
         r.ended();
       },
       running, {"error: 400 invalid"}},
      {"the old banner under its message, seen again after a send, is not told", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
         r.sent();
         r.banner("400 invalid", "Say hi");
         r.wait(1s);
       },
       idle, {"error: 400 invalid"}, "400 invalid"},

      // ---- Stops.
      {"an interrupt at work ends the turn stopped", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.interrupt(W);
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      // Gemini runs the message queued behind a stopped turn at the stop:
      // the session works on, and that turn is told at its end, whether a
      // look saw its work or not (0.53.0 keeps its queue drawn, read as
      // work, a moment after the stop).
      {"a message queued behind a stopped turn is a turn of its own", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.interrupt(W);
         r.look(P);
         ASSERT_EQ(r.status(), running) << "the queued message's turn read idle";
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a queued message's turn over before a look saw it is told", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.interrupt(W);
         r.look(W);
         r.look(P);
         r.look(P, "", BoxState::empty);
         r.wait(3s);
         ASSERT_EQ(r.status(), running);
         ASSERT_TRUE(r.told().empty());
         r.wait(3s);
       },
       idle, {"finished"}},
      // Its work drawn under its own message, right after the stop: its
      // end is told as any turn's, not a quiet time later.
      {"a queued message's turn drawn right after the stop is told at its end", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent("First");
         r.working_under("First");
         r.queued("Second");
         r.interrupt(W);
         r.working_under("First");
         r.working_under("Second");
         r.look(P, "", BoxState::empty);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a queued message back in the box after a stop is no turn", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.interrupt(W);
         r.look(P, "", BoxState::holds, "Second");
         r.wait(10s);
       },
       idle, {}},
      {"a program that gives queued messages back runs none at the stop", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.interrupt(W);
         r.look(P, "", BoxState::empty);
         r.wait(10s);
       },
       idle, {}},
      // A message sent while the turn works whose Enter the program took as
      // a new line (Gemini 0.53.0, busy) stands in the box under the
      // working frame: it is submitted again at work, or at the prompt as
      // a turn of its own, never left there untold.
      {"a message left in the box at work is submitted again at work", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued("Second");
         r.look(W, "", BoxState::holds, "Second");
         r.wait(1s);
         r.look(W, "", BoxState::holds, "Second\n");
         r.wait(1s);
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \x7f\r"});
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(2s);
       },
       idle, {"keys \x7f\r", "finished"}},
      {"a message the box took at work is not typed again", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued("Second");
         r.look(W, "", BoxState::holds, "Second");
         r.wait(1s);
         r.look(W, "", BoxState::empty);
         r.wait(5s);
         r.look(P, "", BoxState::holds, "Second");
         r.wait(10s);
       },
       idle, {"finished"}},
      {"an empty box before the message showed in it is no sign it was taken", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued("Second");
         r.look(W, "", BoxState::empty);
         r.look(W, "", BoxState::holds, "Second\n");
         r.interrupt(W);
         r.look(P, "", BoxState::holds, "Second\n");
         ASSERT_EQ(r.status(), running) << "the message's turn read idle";
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(2s);
       },
       idle, {"keys \x7f\r", "finished"}},
      {"a message never taken at work goes at the prompt as a turn of its own", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued("Second");
         r.look(W, "", BoxState::holds, "Second\n");
         r.wait(2s);
         r.look(W, "", BoxState::holds, "Second\n");
         r.wait(5s);
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \x7f\r"});
         r.look(P, "", BoxState::holds, "Second\n");
         ASSERT_EQ(r.status(), running);
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(2s);
       },
       idle, {"keys \x7f\r", "keys \x7f\r", "finished"}},
      // The next message typed at the prompt a moment after the one before
      // was taken, before the busy program drew its work: its Enter a new
      // line under that work, it is followed as a message sent at work.
      {"a message typed before the work of the one before showed, left in the box, is submitted again at work",
       runs_queued_agent(), idle,
       [](Session& r) {
         typed_before_work_showed(r);
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \x7f\r"});
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(6s);
       },
       idle, {"keys \x7f\r", "finished"}},
      {"a message typed before the work of the one before showed, never taken, goes at the prompt", screen_agent(),
       idle,
       [](Session& r) {
         typed_before_work_showed(r);
         r.look(P, "", BoxState::holds, "Then\n");
         ASSERT_EQ(r.status(), running) << "the message left in the box was told over";
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(6s);
       },
       idle, {"keys \x7f\r", "keys \x7f\r", "finished"}},
      // A message sent at work that the program took before any look saw it
      // in the box is awaited no longer once the next goes in at the prompt:
      // the next pair's second message, found in the box under work, is
      // then followed as one sent at work.
      {"a message taken at work unseen is not awaited past the next message", runs_queued_agent(), idle,
       [](Session& r) {
         taken_unseen_at_work(r);
         ASSERT_EQ(r.told(), std::vector<std::string>{"finished"});
         typed_before_work_showed(r);
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(6s);
       },
       idle, {"finished", "keys \x7f\r", "finished"}},
      {"a message left in the box at work, then a stop, goes at the prompt", runs_queued_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued("Second");
         r.look(W, "", BoxState::holds, "Second\n");
         r.interrupt(W);
         r.look(P, "", BoxState::holds, "Second\n");
         ASSERT_EQ(r.told(), std::vector<std::string>{"keys \x7f\r"});
         ASSERT_EQ(r.status(), running) << "the message's turn read idle";
         r.look(P, "", BoxState::empty);
         r.wait(6s);
       },
       idle, {"keys \x7f\r", "finished"}},
      {"an interrupt decides from the reading it took, not the last look", screen_agent(), idle,
       [](Session& r) {
         r.look(P);
         r.interrupt(W);
         r.look(W);
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      {"an interrupt at a dialog ends the turn that asked as stopped", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Apply this change?");
         r.interrupt(ScreenState::question);
         r.look(P);
         r.wait(10s);
       },
       idle, {"question"}},
      {"Esc typed at a dialog declines it and ends the turn stopped", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Apply this change?");
         r.keys("\x1b");
         r.look(P);
         r.wait(10s);
       },
       idle, {"question"}},
      {"one Esc where two stop a turn leaves it at work, and its end is told", screen_agent(2), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.keys("\x1b");
         r.wait(300ms);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"two Escs where two stop a turn stop it", screen_agent(2), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.keys("\x1b");
         r.wait(300ms);
         r.keys("\x1b");
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      // The user's second Esc a while after the first, while the program
      // still asks for it: a stop all the same; after its ask, no stop.
      {"a second Esc typed while the program still asks for it stops the turn", asks_second_press_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.keys("\x1b");
         r.wait(3s);
         r.keys("\x1b");
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      {"a second Esc typed after the program's ask for it ends is no stop", asks_second_press_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.keys("\x1b");
         r.wait(6s);
         r.keys("\x1b");
         r.look(W);
         r.look(P);
         r.wait(10s);
       },
       idle, {"finished"}},
      // OpenCode on a loaded machine: the interrupt's second Esc taken, the
      // work still drawn 3 s, then "interrupted".
      {"a stop shown late after the last of several presses is a stop", screen_agent(2), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.interrupt(W);
         r.wait(300ms);
         r.interrupt(W);
         r.wait(3s);
         r.look(W);
         r.look(P);
         r.wait(10s);
       },
       idle, {}},
      {"a stop key while the prompt settles is never told finished", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(P);
         r.keys("\x1b");
         r.wait(2s);
       },
       idle, {}},
      {"a stop that the program ignored no longer holds", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.keys("\x03");
         r.wait(3s);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},

      // ---- Dialogs.
      {"a dialog redrawn is told once", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Allow?");
         r.ask("Allow?");
       },
       waiting, {"question"}},
      // A terminal resized under the dialog: the program clears its screen
      // or the terminal cuts the dialog's rows, then it draws it again.
      {"a dialog cleared or cut by a redraw stands on: no work, told once", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Allow?");
         r.look(ScreenState::loading);
         r.look(ScreenState::unknown);
         r.wait(6s);
         r.ask("Allow?");
       },
       waiting, {"question"}},
      {"the answered dialog giving way to a screen its reader does not know is work", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Allow?");
         r.keys("\r");
         r.look(ScreenState::unknown);
       },
       running, {"question"}},
      // No Stop hook follows a "no", and the prompt may show no mark of the
      // stopped turn (an older Claude draws its closing line under it).
      {"Enter on the dialog's \"no\" declines it: the prompt after it ends the turn", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.ask("Allow?");
         r.ask_no_chosen("Allow?");
         r.keys("\r");
         r.look(ScreenState::prompt);
       },
       idle, {"question"}},
      {"Enter on the dialog's \"yes\" answers it: the turn goes on to its Stop", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.ask("Allow?");
         r.keys("\r");
         r.look(ScreenState::prompt);
       },
       running, {"question"}},
      {"a second dialog of the same title after work is told again", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Would you like to run the following command?");
         r.look(W);
         r.ask("Would you like to run the following command?");
       },
       waiting, {"question", "question"}},
      {"a second dialog drawn right after the answer to the first is told", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Would you like to run the following command?", QuestionKind::other, "$ echo one");
         r.keys("\r");
         r.ask("Would you like to run the following command?", QuestionKind::other, "$ echo two");
       },
       waiting, {"question", "question"}},
      {"the answered dialog drawn again while the screen changes beside it tells nothing more", hook_agent(),
       running,
       [](Session& r) {
         r.ask("Do you trust the files in this folder?", QuestionKind::trust, "trust? > 1. Yes");
         r.keys("\r");
         r.ask("Do you trust the files in this folder?", QuestionKind::trust, "trust? > 1. Yes");
         r.ask("Do you trust the files in this folder?", QuestionKind::trust, "trust? > 1. Yes");
       },
       waiting, {"question"}},
      {"a message sent from the box under a dialog answers nothing: the dialog redrawn is the one told",
       hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Do you want to proceed?", QuestionKind::other, "1. Yes 2. No Send or clear your message to answer");
         r.typed_under_dialog("yes please");
         r.keys("\r");
         r.ask("Do you want to proceed?", QuestionKind::other, "> 1. Yes 2. No tab to amend");
       },
       waiting, {"question"}},
      {"a selection moved before the answer leaves the dialog the one told", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Do you want to proceed?", QuestionKind::other, "> 1. Yes 2. No");
         r.keys("\x1b[B");
         r.ask("Do you want to proceed?", QuestionKind::other, "1. Yes > 2. No");
         r.keys("\r");
         r.ask("Do you want to proceed?", QuestionKind::other, "1. Yes > 2. No");
       },
       waiting, {"question"}},

      {"keys moving through a dialog, and the answered dialog still drawn, tell nothing more", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.ask("Would you like to run the following command?");
         r.keys("\x1b[B");
         r.ask("Would you like to run the following command?");
         r.keys("\r");
         r.same();
       },
       waiting, {"question"}},
      {"Esc at the trust question stops no turn", screen_agent(), running,
       [](Session& r) {
         r.ask("Do you trust the files in this folder?", QuestionKind::trust);
         r.keys("\x1b");
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"question", "finished"}},

      // ---- Banners.
      {"a banner is told once it stood still, whole", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(E, "API Error");
         r.wait(300ms);
         r.look(E, "API Error: 500 internal");
         r.wait(300ms);
         r.look(E, "API Error: 500");
         r.wait(1s);
       },
       idle, {"error: API Error: 500 internal"}, "API Error: 500 internal"},
      {"a banner standing before any message of the run is old", screen_agent(), running,
       [](Session& r) {
         r.look(P);
         r.wait(3s);
         r.look(E, "Overloaded");
         r.wait(2s);
       },
       idle, {}},
      {"a start with a prompt whose first turn fails tells the failure", screen_agent(), running,
       [](Session& r) {
         r.launched();
         r.look(E, "unexpected status 401");
         r.wait(1s);
       },
       idle, {"error: unexpected status 401"}, "unexpected status 401"},
      {"the banner of the last failure tells nothing again", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(E, "Overloaded");
         r.wait(1s);
         r.look(P);
         r.look(E, "Overloaded");
         r.wait(1s);
       },
       idle, {"error: Overloaded"}},
      // Codex draws the menu of a command typed under its banner ("/exit")
      // between the banner and the box, where the screen reads as the
      // prompt; after the Enter it draws the banner above "Shutting
      // down..." until it quits.
      {"the last failure's banner standing under a command typed and sent tells nothing again", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(E, "stream disconnected");
         r.wait(1s);
         r.look(P, "", BoxState::holds, "/exit");
         r.sent();
         r.look(E, "stream disconnected");
         r.look(ScreenState::unknown);
         r.wait(1s);
       },
       idle, {"error: stream disconnected"}},
      {"a message typed under a banner, taken, and failed with the same words is told", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(E, "stream disconnected");
         r.wait(1s);
         r.look(P, "", BoxState::holds, "Again");
         r.sent();
         r.look(P, "", BoxState::empty);
         r.look(E, "stream disconnected");
         r.wait(1s);
       },
       idle, {"error: stream disconnected", "error: stream disconnected"}},
      {"a banner that gives way to work is no failure", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(E, "Retrying");
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},

      // ---- Hooks.
      // A short message whose answer is too long for the hooks: no hook
      // ever comes; the prompt standing tells the end. One that comes late
      // all the same is that end, told once; one in time tells it itself.
      {"hooks that may miss an end: a turn whose hook never came is told once its prompt stands", codex_agent(),
       idle,
       [](Session& r) {
         r.sent("Hi");
         r.look(W);
         r.look(P);
         r.wait(1s);
         ASSERT_EQ(r.status(), running) << "told before the prompt stood";
         r.wait(1s);
       },
       idle, {"finished"}},
      {"hooks that may miss an end: the hook late after the prompt told it tells nothing more", codex_agent(), idle,
       [](Session& r) {
         r.sent("Hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
         r.hook_stop();
         r.wait(2s);
       },
       idle, {"finished"}},
      {"hooks that may miss an end: the hook in time tells the end, once", codex_agent(), idle,
       [](Session& r) {
         r.sent("Hi");
         r.look(W);
         r.look(P);
         r.wait(500ms);
         r.hook_stop();
         r.wait(3s);
         r.sent("Again");
         r.look(W);
         r.hook_stop(ScreenState::working);
         r.look(P);
         r.wait(3s);
       },
       idle, {"finished", "finished"}},
      // Where the turn stood when the prompt came back: a dialog of the turn
      // answered with no work drawn after it, or a message queued behind
      // the turn. No hook comes; the prompt standing tells the end, once.
      {"hooks that may miss an end: after a dialog of the turn answered, told once its prompt stands", codex_agent(),
       idle,
       [](Session& r) {
         r.sent("Write it");
         r.look(W);
         r.ask("Allow?");
         r.keys("\r");
         r.look(P);
         r.wait(2s);
       },
       idle, {"question", "finished"}},
      {"hooks that may miss an end: a turn with a message queued behind it, told once its prompt stands",
       codex_agent(), idle,
       [](Session& r) {
         r.sent("Tell me a story");
         r.look(W);
         r.queued("Say hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
         r.hook_stop_of("Say hi");
         r.wait(2s);
       },
       idle, {"finished"}},
      {"hooks that may miss an end: a message right behind one whose work had not shown, told once", codex_agent(),
       idle,
       [](Session& r) {
         r.sent("First hi");
         r.sent("Second hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      // Its work over between two looks: the prompt standing the quiet time
      // tells the end; the hook late after that tells nothing more. A
      // command to the program is no turn any hook ends.
      {"hooks that may miss an end: a turn over before a look saw its work, told once", codex_agent(), idle,
       [](Session& r) {
         r.sent("Hi");
         r.prompt_after("Hi answered");
         r.wait(3s);
         ASSERT_EQ(r.told(), std::vector<std::string>{}) << "told before the quiet time";
         r.wait(2s);
         ASSERT_EQ(r.told(), std::vector<std::string>{"finished"}) << "the prompt standing told nothing";
         r.hook_stop_of("Hi");
         r.wait(2s);
       },
       idle, {"finished"}},
      {"hooks that may miss an end: a command's prompt standing tells nothing", codex_agent(), idle,
       [](Session& r) {
         r.command();
         r.prompt_after("Status shown");
         r.wait(5s);
       },
       idle, {}},
      // Codex's notify program started late (a loaded machine): the prompt
      // told the turn's end, the next message went in, then the first
      // turn's end came. It names its turn's message: it ends nothing of
      // the next turn, whose own end is told once.
      {"a late hook for the turn before the message just sent ends nothing", codex_agent(), idle,
       [](Session& r) {
         r.sent("First hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
         r.sent("Second  hi\n");
         r.look(W);
         r.hook_stop_of("First hi", W);
         r.wait(500ms);
         ASSERT_EQ(r.status(), running) << "the next turn ended by the hook of the one before";
         ASSERT_EQ(r.told(), std::vector<std::string>{"finished"});
         r.hook_stop_of("Second hi", W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished", "finished"}},
      {"a late hook for the turn before, come before the next message's work, ends nothing", codex_agent(), idle,
       [](Session& r) {
         r.sent("First hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
         r.sent("Second hi");
         r.hook_stop_of("First hi");
         r.look(W);
         r.look(P);
         r.wait(2s);
         r.hook_stop_of("Second hi");
       },
       idle, {"finished", "finished"}},
      // Codex 0.163.0 answers a message sent at work within the turn under
      // way, reports one end for both, and draws its working row again a
      // moment after: the end is told once the prompt stands.
      {"one end for a turn and the message it took at work, its work drawn again a moment", hook_agent(), idle,
       [](Session& r) {
         r.sent("Tell me a story");
         r.look(W);
         r.queued("Say hi");
         r.look(W);
         r.hook_stop(W);
         r.wait(250ms);
         r.look(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      // Newer versions run it as a turn of its own, with its own end.
      {"the queued message's own turn, its work drawn at once, ends with its own hook", hook_agent(), idle,
       [](Session& r) {
         r.sent("First hi");
         r.look(W);
         r.queued("Second hi");
         r.hook_stop(W);
         r.wait(250ms);
         r.look(W);
         r.wait(500ms);
         ASSERT_EQ(r.status(), running);
         r.hook_stop(W);
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a hook's stop ends the turn", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.hook_prompt();
         r.look(P);
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a hook's word that the agent works stands while the screen still shows the prompt", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(P);
         r.hook_prompt();
         r.look(P);
         r.wait(10s);
       },
       running, {}},
      {"a queued message's prompt owes one more stop", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.queued();
         r.hook_prompt();
         r.hook_stop();
         ASSERT_EQ(r.status(), running);
         ASSERT_TRUE(r.told().empty());
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a turn stopped before any answer owes no stop", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.keys("\x1b");
         r.look(P);
         ASSERT_TRUE(r.told().empty());
         r.sent();
         r.look(W);
         r.hook_prompt();
         r.hook_stop();
         r.look(P);
         r.sent();
         r.look(W);
         r.hook_prompt();
         r.hook_stop();
       },
       idle, {"finished", "finished"}},
      // The next message typed right after a stop, before any look saw the
      // stop drawn (the session still reads working as its prompt comes):
      // its own stop ends its turn, whether the stop is drawn before its
      // prompt hook, after it, or the message went in as if queued.
      {"a message right after a stop owes only its own stop", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.interrupt(W);
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_stop(W);
         r.look(P);
       },
       idle, {"finished"}},
      {"a message right after a stop, the stop drawn before its prompt hook", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.interrupt(W);
         r.sent();
         r.look(P);
         r.hook_prompt();
         r.look(W);
         r.hook_stop(W);
         r.look(P);
       },
       idle, {"finished"}},
      {"a message right after a stop, typed while the screen still showed work", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.interrupt(W);
         r.queued();
         r.hook_prompt();
         r.hook_stop(W);
         r.look(P);
       },
       idle, {"finished"}},
      {"a message typed in the terminal right after its Esc owes only its own stop", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.keys("\x1b");
         r.keys("Say hi\r");
         r.hook_prompt();
         r.look(W);
         r.hook_stop(W);
         r.look(P);
       },
       idle, {"finished"}},
      // The oldest version draws its failure as an answer block under its
      // spinner, still drawn as the failure hook comes.
      {"work still drawn as the hook's failure came is the failed turn's", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_failure("API Error: 500", W);
         r.look(W);
         r.look(P);
       },
       idle, {"error: API Error: 500"}, "API Error: 500"},
      {"work still drawn as the hook's stop came is the ended turn's", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_stop(W);
         r.look(W);
         ASSERT_EQ(r.status(), idle) << "the ended turn's last frames read as new work";
         r.look(P);
         r.sent();
         r.hook_prompt();
         r.look(W);
         ASSERT_EQ(r.status(), running);
         r.hook_stop(P);
         r.wait(2s);
         r.look(W);
         ASSERT_EQ(r.status(), running) << "work after the prompt came back is new";
         r.hook_prompt();
         r.hook_stop();
       },
       idle, {"finished", "finished", "finished"}},
      // The stop hook came while the screen showed no work: the work drawn
      // a moment later is the ended turn's, until a message or the settle.
      {"work drawn right after a stop that came at the prompt is the ended turn's", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(P);
         r.hook_stop(P);
         r.look(W);
         ASSERT_EQ(r.status(), idle) << "the spinner drawn while the hook ran read as new work";
         r.look(P);
         r.sent();
         r.hook_prompt();
         r.hook_stop(P);
         r.look(W);
         ASSERT_EQ(r.status(), idle) << "the lagging screen's work read as new work";
         r.look(P);
         r.wait(2s);
         r.look(W);
         ASSERT_EQ(r.status(), running) << "work long after the stop is new";
         r.look(P);
         r.wait(5s);
       },
       idle, {"finished", "finished"}},
      {"work right after a stop is new once a message was typed in the terminal", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_stop(P);
         r.keys("Say hi\r");
         r.look(W);
       },
       running, {"finished"}},
      // Codex runs its notify program a moment before it takes its working
      // row off the screen.
      {"without reported prompts, the ended turn's last frames right after the stop are no work", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.hook_stop(W);
         r.wait(300ms);
         r.look(W);
         ASSERT_EQ(r.status(), idle) << "the ended turn's last frames read as new work";
         r.look(P);
       },
       idle, {"finished"}},
      {"without reported prompts, work after the stop is a turn's", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.hook_stop(W);
         r.wait(3s);
         r.look(W);
       },
       running, {"finished"}},
      {"without reported prompts, work after a message typed in the terminal is its turn's", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.hook_stop(W);
         r.keys("Go on\r");
         r.look(W);
       },
       running, {"finished"}},
      {"an answer drawn a moment without work before its stop hook: no idle between", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(P);
         ASSERT_EQ(r.status(), running) << "idle before the hook's stop";
         r.look(W);
         r.hook_stop(W);
         r.look(P);
       },
       idle, {"finished"}},
      // The Stop hook lost (its process started too late on a loaded
      // machine): the prompt standing the quiet time tells the end, and a
      // Stop that comes after all tells nothing more.
      {"a prompt standing the quiet time without the owed stop is the end, told once", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(P);
         r.wait(5s);
         ASSERT_EQ(r.told(), std::vector<std::string>{"finished"}) << "the end waited for the lost hook";
         r.hook_stop(P);
       },
       idle, {"finished"}},
      // Claude reports no end for a dialog answered "No" with the arrows
      // and Enter: the prompt it comes back to stands the quiet time, and
      // the next message's turn is told as its own.
      {"a dialog answered with no Stop after it ends its turn at the quiet time, the next told", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.ask("Do you want to create hello.txt?");
         r.keys("\x1b[B\x1b[B\r");
         r.look(P);
         ASSERT_NE(r.status(), waiting) << "waiting for a dialog no longer there";
         r.wait(5s);
         ASSERT_EQ(r.status(), idle);
         ASSERT_EQ(r.told(), std::vector<std::string>{"question"}) << "the declined turn tells nothing";
         r.sent();
         r.look(W);
         r.hook_prompt();
         r.hook_stop();
       },
       idle, {"question", "finished"}},
      {"a stop with a dialog on screen leaves the session waiting", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.ask("Allow?");
         r.hook_stop(ScreenState::question);
       },
       waiting, {"question"}},
      {"a stop with a queued message holds the end until its turn's", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.hook_stop();
         r.look(W);
         ASSERT_TRUE(r.told().empty());
         r.hook_stop();
       },
       idle, {"finished"}},
      {"a held end is told once the prompt stands", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.queued();
         r.hook_stop();
         r.look(P);
         r.wait(2s);
       },
       idle, {"finished"}},
      {"a failure the banner told is not told again by the hook", hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(E, "API Error: 529 Overloaded");
         r.wait(1s);
         r.hook_failure("API Error: 529 Overloaded");
       },
       idle, {"error: API Error: 529 Overloaded"}, "API Error: 529 Overloaded"},
      {"a hook's failure is told", hook_agent(), running,
       [](Session& r) {
         r.hook_prompt();
         r.hook_failure("rate limited");
       },
       idle, {"error: rate limited"}, "rate limited"},

      // ---- Text the core typed, left in the box under a dialog that came up
      // as it went in (a message refused): Codex shows it again once the
      // dialog is answered.
      {"text left under a dialog is cleared once, when the box shows it again, wrapped or not", hook_agent(),
       running,
       [](Session& r) {
         r.hook_prompt();
         r.look(W, "", BoxState::empty);
         r.ask("Would you like to run the following command?");
         r.refused("Say hi after the commands");
         r.ask("Would you like to run the following command?");
         r.look(W, "", BoxState::holds, "Say hi after\nthe commands");
         r.look(W, "", BoxState::holds, "Say hi after the commands");
       },
       running, {"question", "clear Say hi after the commands"}},
      {"the user's own words in the box after the dialog are left alone", hook_agent(), running,
       [](Session& r) {
         r.hook_prompt();
         r.ask("Would you like to run the following command?");
         r.refused("Say hi");
         r.look(P, "", BoxState::holds, "Say hi and more");
         r.look(P, "", BoxState::holds, "Say hi");
       },
       idle, {"question"}},
      {"a box seen empty after the dialog forgets the text", screen_agent(), running,
       [](Session& r) {
         r.ask("Allow?");
         r.refused("Say hi");
         r.look(W, "", BoxState::empty);
         r.look(W, "", BoxState::holds, "Say hi");
       },
       running, {"question"}},
      {"a message sent since emptied the box: the same words are that message's", hook_agent(), running,
       [](Session& r) {
         r.hook_prompt();
         r.ask("Would you like to run the following command?");
         r.refused("Say hi");
         r.sent();
         r.look(W, "", BoxState::holds, "Say hi");
       },
       running, {"question"}},
      // ---- A banner without words the reader knows: never told as "".
      {"a banner without words waits for the hook's", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         ASSERT_EQ(r.status(), idle);
         ASSERT_TRUE(r.told().empty());
         r.wait(3s);
         r.hook_failure("API Error: 529 Overloaded");
         r.wait(10s);
       },
       idle, {"error: API Error: 529 Overloaded"}, "API Error: 529 Overloaded"},
      {"the hook's words before a banner without them stay", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_failure("API Error: 529 Overloaded");
         r.look(E);
         r.wait(10s);
       },
       idle, {"error: API Error: 529 Overloaded"}, "API Error: 529 Overloaded"},
      {"the hook's words before a banner without them, then a message typed in the terminal", failure_hook_agent(),
       idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.hook_failure("API Error: 529 Overloaded");
         r.look(E);
         r.wait(1s);
         r.keys("Say hi\r");
         r.hook_prompt();
         r.look(W);
         r.hook_stop();
       },
       idle, {"error: API Error: 529 Overloaded", "finished"}},
      {"a banner without words and no hook's is told plainly", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.wait(5s);
       },
       idle, {"error: The agent's turn failed."}, "The agent's turn failed."},
      {"the hook's words after the plain ones replace them, with no second notice", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.wait(5s);
         r.hook_failure("API Error: 529 Overloaded");
       },
       idle, {"error: The agent's turn failed."}, "API Error: 529 Overloaded"},
      {"a message typed in the terminal after a banner without words tells that failure first",
       failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.keys("Say hi\r");
         r.hook_prompt();
         r.look(W);
         r.hook_stop();
       },
       idle, {"error: The agent's turn failed.", "finished"}},
      {"a banner without words, where no hook gives them, is told plainly", screen_agent(), idle,
       [](Session& r) {
         r.sent();
         r.look(W);
         r.look(E);
         r.wait(1s);
       },
       idle, {"error: The agent's turn failed."}, "The agent's turn failed."},
      {"a message after a banner without words tells that failure first", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.sent();
         ASSERT_EQ(r.told(), std::vector<std::string>{"error: The agent's turn failed."});
         r.hook_prompt();
         r.look(W);
         r.hook_stop();
       },
       idle, {"error: The agent's turn failed.", "finished"}},
      {"a stop hook after a banner without words is a failure", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.hook_stop();
       },
       idle, {"error: The agent's turn failed."}, "The agent's turn failed."},
      {"work after a banner without words: the banner was no end", failure_hook_agent(), idle,
       [](Session& r) {
         r.sent();
         r.hook_prompt();
         r.look(W);
         r.look(E);
         r.wait(1s);
         r.look(W);
         r.wait(6s);
         r.hook_stop();
       },
       idle, {"finished"}},

      // ---- Judged by quiet time.
      {"output is work and quiet is idle", quiet_agent(), idle,
       [](Session& r) {
         r.look(ScreenState::unknown);
         ASSERT_EQ(r.status(), running);
         r.wait(5s);
       },
       idle, {}},
      {"nothing after the output ended", screen_agent(), running,
       [](Session& r) {
         r.ended();
         r.look(P);
         r.ask("Allow?");
       },
       running, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session run(c.agent, c.from);
    c.events(run);
    EXPECT_EQ(run.status(), c.status);
    EXPECT_EQ(run.told(), c.told);
    if (c.last_error) {
      EXPECT_EQ(run.last_error(), c.last_error);
    }
    if (c.told.empty()) {
      EXPECT_EQ(run.last_error(), std::nullopt);
    }
  }
}

// What the box gets before a new message: the message still awaited at
// work goes first whatever the one reading's state (a frame read half
// redrawn, its working row erased, reads as the prompt), and is never
// cleared out, even while the program has not yet read its submit keys.
TEST(BoxFirst, TheMessageAwaitedAtWorkGoesFirstAndIsNeverCleared) {
  const auto box = box_reading;
  struct Row {
    const char* name;
    ScreenReading now;
    std::optional<std::string> awaited;
    bool clears;
    BoxFirst want;
  };
  const std::vector<Row> rows = {
      {"at work, its Enter a new line", box(W, BoxState::holds, "First\n"), "First", true, BoxFirst::submit_awaited},
      {"read half redrawn", box(P, BoxState::holds, "First\n"), "First", true, BoxFirst::submit_awaited},
      {"under a banner", box(E, BoxState::holds, "First"), "First", true, BoxFirst::submit_awaited},
      {"no clear keys", box(P, BoxState::holds, "First\n"), "First", false, BoxFirst::submit_awaited},
      {"taken, the user's own text", box(W, BoxState::holds, "First\n"), std::nullopt, true, BoxFirst::clear},
      {"another text than the one awaited", box(P, BoxState::holds, "Mine"), "First", true, BoxFirst::clear},
      {"another text, no clear keys", box(P, BoxState::holds, "Mine"), "First", false, BoxFirst::nothing},
      {"empty", box(W, BoxState::empty, ""), "First", true, BoxFirst::nothing},
      {"not drawn", box(W, BoxState::unknown, ""), "First", true, BoxFirst::nothing},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(box_first(row.now, row.awaited, row.clears), row.want) << row.name;
  }
}

// A message typed behind the one still awaited goes out with it when the
// box shows the two together (the awaited one's keys were read late, or the
// box read half drawn before), alone when it shows the text alone, and as
// thought when the box does not show the text.
TEST(MessageAhead, WhatTheBoxShowsOnceTheTextWentIn) {
  const auto box = [](BoxState box, std::string text) { return box_reading(P, box, std::move(text)); };
  struct Row {
    const char* name;
    ScreenReading after;
    std::optional<std::string> awaited;
    std::string thought;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"the two together, its keys read late", box(BoxState::holds, "First\nSecond"), "First", "", "First\n"},
      {"the two wrapped over the box's rows", box(BoxState::holds, "First Sec\nond"), "First", "", "First\n"},
      {"the text alone: the awaited one went first", box(BoxState::holds, "Second"), "First", "First\n", ""},
      {"the text alone, nothing awaited", box(BoxState::holds, "Second"), std::nullopt, "", ""},
      {"not drawn yet", box(BoxState::unknown, ""), "First", "First\n", "First\n"},
      {"empty", box(BoxState::empty, ""), "First", "First\n", "First\n"},
      {"something else", box(BoxState::holds, "Mine"), "First", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(message_ahead(row.after, row.awaited, "Second", row.thought), row.want) << row.name;
  }
}

// The message the next one waits behind: sent at the prompt, it is awaited
// while its turn is not seen begun (a busy Gemini took its Enter as a new
// line, and the sent checks have not run yet); not once the program took
// it, nor once the user stopped it (Claude puts a stopped message back in
// its box: that one is cleared, never sent again).
TEST(AwaitedMessage, TheMessageSentAtThePromptUntilItsTurnShows) {
  struct Row {
    const char* name;
    Agent agent;
    std::function<void(Session&)> events;
    std::optional<std::string> awaited;
  };
  const std::vector<Row> rows = {
      {"sent at the prompt, its Enter a new line", screen_agent(),
       [](Session& r) {
         r.look(P, "", BoxState::empty);
         r.sent("First");
         r.look(P, "", BoxState::holds, "First\n");
       },
       "First"},
      {"its turn seen at work", screen_agent(),
       [](Session& r) {
         r.sent("First");
         r.look(W, "", BoxState::empty);
       },
       std::nullopt},
      {"its turn over before a look saw it", screen_agent(),
       [](Session& r) {
         r.sent("First");
         r.look(P, "", BoxState::empty);
         r.wait(6s);
       },
       std::nullopt},
      {"stopped before its turn showed", hook_agent(),
       [](Session& r) {
         r.sent("First");
         r.interrupt(P);
       },
       std::nullopt},
      {"a prompted start after it", screen_agent(),
       [](Session& r) {
         r.sent("First");
         r.look(W, "", BoxState::empty);
         r.look(P, "", BoxState::empty);
         r.wait(2s);
         r.launched();
       },
       std::nullopt},
      {"sent at the prompt after one taken at work that no look saw in the box", runs_queued_agent(),
       [](Session& r) {
         taken_unseen_at_work(r);
         r.sent("First");
         r.look(P, "", BoxState::holds, "First\n");
       },
       "First"},
      {"sent at work, still the one at work", runs_queued_agent(),
       [](Session& r) {
         r.sent("First");
         r.look(W, "", BoxState::empty);
         r.queued("Second");
       },
       "Second"},
  };
  for (const Row& row : rows) {
    Session run(row.agent, SessionStatus::idle);
    row.events(run);
    EXPECT_EQ(run.awaited(), row.awaited) << row.name;
  }
}

// The launch's turn (its prompt on the program's command line) shows
// nothing yet until its work shows, the user stops it, or a message goes
// in: an interrupt until then waits for it (typing.h).
TEST(LaunchNotBegun, TheLaunchsTurnUntilItsWorkShows) {
  struct Row {
    const char* name;
    std::function<void(Session&)> events;
    bool unseen;
  };
  const std::vector<Row> rows = {
      {"loading", [](Session& r) { r.look(ScreenState::loading); }, true},
      {"the prompt it sends the launch's prompt from", [](Session& r) { r.look(P, "", BoxState::empty); }, true},
      {"its work shown", [](Session& r) { r.look(W, "", BoxState::empty); }, false},
      {"stopped", [](Session& r) { r.interrupt(P); }, false},
      {"a message typed", [](Session& r) { r.sent("First"); }, false},
  };
  for (const Row& row : rows) {
    Session run(screen_agent(), SessionStatus::idle);
    run.launched();
    row.events(run);
    EXPECT_EQ(run.launch_unseen(), row.unseen) << row.name;
  }
}

}  // namespace
}  // namespace kelvo::agent
