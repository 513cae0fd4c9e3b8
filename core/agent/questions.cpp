/*
 * Finds an adapter's trust and sign-in patterns in terminal output, and gives the notice text for
 * the question found.
 */
#include "core/agent/questions.h"

#include "core/adapters/adapter.h"
#include "core/sessions/text/screen.h"

namespace kelvo::agent {

ScreenQuestions ScreenQuestions::of(const adapters::AgentAdapter& adapter) {
  return {adapter.attention_patterns(), adapter.sign_in_patterns()};
}

Question ScreenQuestions::on(std::string_view output) const {
  if (empty()) return Question::none;
  // Patterns are matched against what `screen_words` returns, not the raw output, so each must be
  // written in that form.
  const std::string words = sessions::screen_words(output);
  const auto shows = [&words](const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
      // An exact, case-sensitive substring match: an empty pattern would match any output.
      if (words.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (shows(sign_in)) return Question::sign_in;
  if (shows(trust)) return Question::trust;
  return Question::none;
}

std::string_view question_text(Question question) {
  switch (question) {
    case Question::trust:
      return "The agent is asking to trust this repository (once per repo). Answer in the terminal.";
    case Question::sign_in:
      return "The agent wants you to sign in. Answer in the terminal.";
    case Question::none:
      break;
  }
  // Reached for `none`: an empty view, no notice text.
  return {};
}

}  // namespace kelvo::agent
