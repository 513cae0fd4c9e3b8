// What an agent's screen asks before it can work: whether to trust the
// folder, or to sign in. The attention watch and the output heuristics
// share one `QuestionState` per started agent, so that a question still
// on screen after the status moved on is raised again.
//
// Pure apart from `QuestionState`, whose field is atomic: any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::adapters {
class AgentAdapter;
}

namespace kelvo::agent {

enum class Question { none, trust, sign_in };

// The screen texts of one adapter's questions.
struct ScreenQuestions {
  std::vector<std::string> trust;
  std::vector<std::string> sign_in;

  static ScreenQuestions of(const adapters::AgentAdapter& adapter);
  bool empty() const { return trust.empty() && sign_in.empty(); }
  // The question `output` (the tail of the terminal's output) shows; a
  // sign-in screen wins over a trust question shown with it.
  Question on(std::string_view output) const;
};

// What the attention notice of a question says.
std::string_view question_text(Question question);

// The question the attention watch found in the output drawn since it last
// raised one (or since the start): the output heuristics raise it when the
// agent goes quiet with the session running.
struct QuestionState {
  std::atomic<Question> showing{Question::none};
};

}  // namespace kelvo::agent
