// The fixture of the end-to-end tests that drive a terminal agent played by
// the fake agent programs (testing/fake-agents): a core whose fake programs
// are found on the PATH as the real ones are, play one script
// (FAKE_AGENT_SCRIPT) and log what they took (FAKE_AGENT_LOG in the test's
// folder), and the looks at sessions, attentions and those logs the tests
// make.
//
// A test class passes its script to the constructor; "{tmp}" in it names the
// test's own folder (files a `wait:` step waits for). What was told is read
// from the event stream up to a rename the test makes (`told_before_rename`):
// everything the core did before it is in, so what is not there was never
// told; a test that expects a notice waits for it first
// (`told_once_before_rename`), as a turn's end is told a moment after its
// status reads idle.
//
// Thread: a test's own thread, as any GoogleTest fixture.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/fixture.h"
#include "e2e/support/ws_events.h"

namespace kelvo::e2e {

// A core whose fake agents play one script and are found on the PATH, as
// the real programs are.
class AgentProgramTest : public CoreTest {
 protected:
  explicit AgentProgramTest(std::string script) : script_(std::move(script)) {}

  CoreOptions core_options() override {
    const char* path = std::getenv("PATH");
    const std::filesystem::path fakes = std::filesystem::path(KELVO_TEST_FIXTURES) / "fake-agents";
    CoreOptions options;
    // Gemini trusts the folders it starts in, as where its screens were
    // captured: its prompt goes on its command line. A test of a folder it
    // does not trust yet unsets the variable.
    options.env = {{"PATH", fakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"FAKE_AGENT_LOG", (tmp / "agents.log").string()},
                   {"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
    if (!script_.empty()) {
      // "{tmp}" in a script names the test's own folder (files a `wait:`
      // step waits for).
      std::string script = script_;
      for (std::size_t at; (at = script.find("{tmp}")) != std::string::npos;)
        script.replace(at, 5, tmp.path().string());
      options.env.emplace_back("FAKE_AGENT_SCRIPT", script);
    }
    return options;
  }

  // The id of the session's agent process, once the session lists it (the
  // program may run, and even read keys, a moment before); empty when it
  // never does.
  std::string listed_agent(const std::string& id) {
    std::string agent;
    eventually([&] { return !(agent = process_of(session(id), "agent")).empty(); });
    return agent;
  }

  // A terminal session of `agent` on the project; gives its id.
  std::string terminal_session(const std::string& project_id, const std::string& agent) {
    auto s = create_session(boost::json::serialize(boost::json::object{
        {"project_id", project_id}, {"prompt", "Look around"}, {"agent", agent}, {"mode", "terminal"}}));
    return text_of(s, "id");
  }

  // The next attention of the session, once it came; null when none did.
  std::optional<boost::json::object> next_attention(EventStream& events, const std::string& id) {
    auto seen = events.until("session_attention",
                             [&](const boost::json::object& e) { return text_of(e.at("data"), "session_id") == id; });
    if (seen.empty()) return std::nullopt;
    return seen.back().at("data").as_object();
  }

  std::vector<boost::json::object> records(const std::string& event) {
    return agent_log_records(tmp / "agents.log", event);
  }

  // The terminal shows `text` (looked for in everything it showed so far).
  bool screen_shows(Ws& screen, std::string& shown, const std::string& text) {
    return eventually([&] {
      while (auto f = screen.next(std::chrono::milliseconds(50))) shown += f->data;
      return shown.find(text) != std::string::npos;
    });
  }

  // The session's statuses (each change once) and notices.
  struct UntilTold {
    std::vector<std::string> statuses;
    std::vector<boost::json::object> told;
  };

  // The session's statuses and notices before the test renamed it to
  // `marker`: everything the core did up to that moment is in, so what is
  // not there was never told, nor shown.
  UntilTold until_rename(EventStream& events, const std::string& id, const std::string& marker) {
    EXPECT_EQ(
        api->put("/api/v1/sessions/" + id + "/title", boost::json::serialize(boost::json::object{{"title", marker}}))
            .status,
        200);
    const auto seen = events.until("session_updated", [&](const boost::json::object& e) {
      const boost::json::object& s = updated_session(e);
      return text_of(s, "id") == id && text_of(s, "title") == marker;
    });
    EXPECT_FALSE(seen.empty()) << "the rename never came";
    return seen_of(seen, id);
  }
  std::vector<boost::json::object> told_before_rename(EventStream& events, const std::string& id,
                                                      const std::string& marker) {
    return until_rename(events, id, marker).told;
  }

  // The session's statuses and notices up to its first notice: a turn that
  // works to its end reads running until then.
  UntilTold until_told(EventStream& events, const std::string& id) {
    return seen_of(events.until("session_attention",
                                [&](const boost::json::object& e) { return text_of(e.at("data"), "session_id") == id; }),
                   id);
  }

  // The session's own statuses (each change once) and notices among `seen`.
  static UntilTold seen_of(const std::vector<boost::json::object>& seen, const std::string& id) {
    UntilTold out;
    for (const auto& e : seen) {
      if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) {
        out.told.push_back(e.at("data").as_object());
      } else if (text_of(e, "type") == "session_updated" && text_of(updated_session(e), "id") == id) {
        const std::string status = text_of(updated_session(e), "status");
        if (out.statuses.empty() || out.statuses.back() != status) out.statuses.push_back(status);
      }
    }
    return out;
  }

  // Waits for the session's first notice, and checks the turn worked up to
  // it: that one notice, `body`, with the session running until it and
  // idle with it. `idle_before`: the session read idle as the events began
  // (before the message went in), so a first idle is no idle mid-turn.
  void worked_to_one_notice(EventStream& events, const std::string& id, const std::string& body,
                            bool idle_before = false) {
    auto [statuses, told] = until_told(events, id);
    ASSERT_EQ(told.size(), 1u) << "the turn's end was not told\n" << core->log();
    EXPECT_EQ(text_of(told[0], "body"), body);
    if (idle_before && !statuses.empty() && statuses.front() == "idle") statuses.erase(statuses.begin());
    ASSERT_GE(statuses.size(), idle_before ? 2u : 1u);
    EXPECT_EQ(statuses.back(), "idle");
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], "running") << "read idle mid-turn";
  }

  // As told_before_rename, for a test that expects a notice: a turn's end
  // is told a moment after its status reads idle, so the notice itself is
  // waited for before the rename marks the end of what was told.
  std::vector<boost::json::object> told_once_before_rename(EventStream& events, const std::string& id,
                                                           const std::string& marker) {
    std::vector<boost::json::object> told;
    const auto first = next_attention(events, id);
    EXPECT_TRUE(first) << "nothing was told";
    if (first) told.push_back(*first);
    for (auto& more : told_before_rename(events, id, marker)) told.push_back(std::move(more));
    return told;
  }

  boost::json::object status_is(const std::string& id, const std::string& status) {
    return wait_session(
        id, [&](const boost::json::object& x) { return text_of(x, "status") == status; }, status);
  }

 private:
  std::string script_;
};

// A terminal agent that plays a captured sequence of its program's screens
// (`segment:` steps) and reads keys as that program does (`submit`, `key:`).
class ScreenScriptTest : public AgentProgramTest {
 protected:
  explicit ScreenScriptTest(std::string script) : AgentProgramTest(std::move(script)) {}

  // A terminal session of `agent` with no first prompt: what it does is the
  // script's.
  std::string start(const std::string& agent, const std::optional<std::string>& prompt = std::nullopt) {
    project_ = text_of(add_project("repo"), "id");
    boost::json::object body{{"project_id", project_}, {"agent", agent}, {"mode", "terminal"}};
    if (prompt) body["prompt"] = *prompt;
    auto s = create_session(boost::json::serialize(body));
    return text_of(s, "id");
  }
  int input(const std::string& id, const std::string& text) {
    return api->post("/api/v1/sessions/" + id + "/input", boost::json::serialize(boost::json::object{{"text", text}}))
        .status;
  }
  // The session's status once it is `status` and its last error is set or
  // not as `error_set` says.
  boost::json::object settled(const std::string& id, const std::string& status, bool error_set) {
    return wait_session(
        id,
        [&](const boost::json::object& x) {
          return text_of(x, "status") == status &&
                 (x.contains("last_error") && !x.at("last_error").is_null()) == error_set;
        },
        status);
  }
  // Every attention the session got until it was seen `status`.
  std::vector<boost::json::object> attentions_until(EventStream& events, const std::string& id,
                                                    const std::string& status) {
    std::vector<boost::json::object> told;
    const auto seen = events.until("session_updated", [&](const boost::json::object& e) {
      const boost::json::object& s = updated_session(e);
      return text_of(s, "id") == id && text_of(s, "status") == status;
    });
    EXPECT_FALSE(seen.empty()) << "never " << status;
    for (const auto& e : seen) {
      if (text_of(e, "type") == "session_attention" && text_of(e.at("data"), "session_id") == id) {
        told.push_back(e.at("data").as_object());
      }
    }
    return told;
  }

  // A dialog's choice moved with `arrow` pressed `presses` times, one key
  // a read as a user presses them, then Enter: waits for the session to
  // settle idle, and returns what was told until then (up to a rename to
  // `marker`) and whether the core read the choice as declining first.
  struct Chosen {
    std::vector<boost::json::object> told;
    bool declining_seen = false;
  };
  Chosen choose_then_enter(Ws& screen, EventStream& events, const std::string& id, const std::string& arrow,
                           std::size_t presses, const std::string& marker) {
    for (std::size_t typed = 1; typed <= presses; ++typed) {
      screen.send_text(arrow);
      EXPECT_TRUE(eventually([&] { return records("key").size() >= typed; })) << read_file(tmp / "agents.log");
    }
    Chosen out;
    out.declining_seen =
        eventually([&] { return core->log().find("the dialog's choice declines it") != std::string::npos; });
    screen.send_text("\r");
    EXPECT_TRUE(eventually([&] { return records("key").size() == presses + 1; })) << read_file(tmp / "agents.log");
    settled(id, "idle", false);
    out.told = told_before_rename(events, id, marker);
    return out;
  }

  std::string project_;
};

// A Claude fake that waits, where the real program goes on, until the test
// creates a file in the session's worktree: what the session shows before
// that file exists came from the screen alone.
class ClaudeTurnTest : public ScreenScriptTest {
 protected:
  explicit ClaudeTurnTest(std::string script) : ScreenScriptTest(std::move(script)) {}

  void go_on(const std::string& id, const std::string& file) {
    write_file(std::filesystem::path(text_of(session(id), "worktree_path")) / file, "");
  }
  // Once the fake ran the hook of `event` a `count`th time: the core
  // answered it, so it acted on it.
  void hook_ran(const std::string& event, std::size_t count = 1) {
    ASSERT_TRUE(eventually([&] {
      std::size_t n = 0;
      for (const auto& r : records("hook")) n += text_of(r, "name") == event;
      return n >= count;
    })) << event;
  }
};

// The kind and body of each notice, one a line: what a test shows of the
// notices it did not expect.
inline std::string kinds(const std::vector<boost::json::object>& told) {
  std::string out;
  for (const auto& a : told) out += text_of(a, "kind") + ": " + text_of(a, "body") + "\n";
  return out;
}

// The fake's script for a captured case (`folder`, e.g.
// "gemini@0.59.0/newline-at-work"): each "NN" of `steps` is that segment of
// the case and each "hook:N" the Nth hook the program called in it (its
// `hooks`), the other steps as they are ("01;submit;hook:2;02").
inline std::string captured_script(const std::string& folder, const std::string& steps) {
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  std::string script;
  for (std::size_t at = 0; at <= steps.size();) {
    std::size_t end = steps.find(';', at);
    if (end == std::string::npos) end = steps.size();
    const std::string step = steps.substr(at, end - at);
    if (!script.empty()) script += ';';
    if (step.size() == 2 && digits(step)) {
      script += "segment:" + folder + "/" + step;
    } else if (step.starts_with("hook:") && digits(std::string_view(step).substr(5))) {
      script += "hook:" + folder + "/" + step.substr(5);
    } else {
      script += step;
    }
    at = end + 1;
  }
  return script;
}

// A parameterised test's name from its parameter, a program and version
// ("claude@2.1.312" → "claude_2_1_312").
inline std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace kelvo::e2e
