// Session titles written by an agent: a short title asked for in the
// background, from the session's own agent when its adapter can write one,
// when the user gave none and the prompt is long enough. The answer is
// stored only while the session still has its creation-time title: a
// rename (by the user or the agent) before it arrives wins.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace kelvo::sessions {
class Sessions;
}

namespace kelvo::titles {

class Titles {
 public:
  explicit Titles(std::shared_ptr<sessions::Sessions> core) : core_(std::move(core)) {}

  // Whether session titles may be written by an agent (off until start-up
  // turns it on unless KELVO_NO_AI_TITLES is set).
  void set_ai_titles_allowed(bool allowed) { ai_titles_allowed_ = allowed; }
  bool ai_titles_allowed() const { return ai_titles_allowed_; }

  // Asks an agent for a short title in the background when the session's
  // prompt is long enough and AI titles are allowed.
  void generate_title_later(std::string session_id);
  // How long the agent may take to answer (30 s; tests shorten it). Set
  // before use.
  void set_title_limit(std::chrono::milliseconds limit) { title_limit_ = limit; }

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::atomic<bool> ai_titles_allowed_{false};
  std::chrono::milliseconds title_limit_{std::chrono::seconds(30)};
};

}  // namespace kelvo::titles
