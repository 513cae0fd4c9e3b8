// The onboarding service on real repositories with the fake desktop
// programs and the fake Claude Code: the editor chosen for each setting,
// the reaping of started programs, saving through a link, and the runs of
// an agent's proposal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class OnboardingServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fs::create_directories(bin());
    setenv("PATH", (bin().string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("FAKE_DESKTOP_LOG", (tmp_.path() / "desktop.log").c_str(), 1);
    setenv("FAKE_AGENT_RULES", (tmp_.path() / "rules.json").c_str(), 1);
  }
  void TearDown() override {
    // The reapers of started programs end before the runtime does.
    if (app_) {
      app_->onboarding->tasks().close();
      app_->onboarding->tasks().cancel_all();
      app_->onboarding->tasks().wait_blocking();
    }
    unsetenv("FAKE_DESKTOP_LOG");
    unsetenv("FAKE_AGENT_RULES");
    ServiceTest::TearDown();
  }

  fs::path bin() const { return tmp_.path() / "bin"; }

  // Only the fake desktop programs `names` are found.
  void only(const std::vector<std::string>& names) {
    fs::remove_all(bin());
    fs::create_directories(bin());
    const fs::path fakes = fs::path(KELVO_TEST_FIXTURES) / "fake-desktop";
    for (const auto& n : names) fs::create_symlink(fakes / n, bin() / n);
  }

  void set_editor(const std::string& editor) {
    types::Settings s = app_->settings->settings();
    s.editor = editor;
    ASSERT_TRUE(app_->settings->save_settings(s));
  }

  // The fake Claude Code answers the prompts of the runs with `replies`,
  // in order (a rule per run, matched on what each retry adds).
  void replies(const std::vector<std::string>& texts) {
    boost::json::array rules;
    if (texts.size() > 1) {
      rules.push_back({{"match", "again in the format above."}, {"reply", texts[1]}});
    }
    rules.push_back({{"match", ""}, {"reply", texts[0]}});
    write_file(tmp_.path() / "rules.json", boost::json::serialize(boost::json::object{{"ask", rules}}));
  }
};

TEST_F(OnboardingServiceTest, TheEditorSettingChoosesAmongTheProgramsFound) {
  const auto project = add(make_repo());
  const std::string session = stored_chat_session(project.id, "idle");
  struct Case {
    std::string setting;
    std::vector<std::string> programs;
    std::string opened;  // "" for no editor found
  };
  const Case cases[] = {
      {"zed", {"zed", "cursor"}, "Zed"},
      {"zed", {"code"}, "Visual Studio Code"},
      {"auto", {"windsurf", "code"}, "Visual Studio Code"},
      {"idea", {"windsurf"}, "Windsurf"},
      {"auto", {"xdg-open"}, ""},
  };
  for (const auto& c : cases) {
    set_editor(c.setting);
    only(c.programs);
    auto opened = run(app_->onboarding->open_in(session, "editor"));
    if (c.opened.empty()) {
      ASSERT_FALSE(opened) << c.setting;
      EXPECT_EQ(opened.error().message(), "no supported editor found (Cursor, VS Code, Zed or Windsurf)");
    } else {
      ASSERT_TRUE(opened) << c.setting << ": " << opened.error().message();
      EXPECT_EQ(opened->opened_with, c.opened) << c.setting;
    }
  }
  // Every started program was reaped by the service's tasks.
  wait_until([&] { return app_->onboarding->tasks().running() == 0; }, "the editors reaped");
  auto missing = run(app_->onboarding->open_in("01ARZ3NDEKTSV4RRFFQ69G5FAV", "editor"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found");
}

TEST_F(OnboardingServiceTest, ALinkInsideTheCheckoutIsWrittenAtItsTarget) {
  const auto project = add(make_repo());
  const fs::path root = project.root_path;
  write_file(root / "config/kelvo.toml", "[project]\n");
  fs::create_symlink("config/kelvo.toml", root / "kelvo.toml");
  types::SaveConfig body{"[project]\nname = \"linked\"\n", true, std::nullopt};
  auto saved = run(app_->onboarding->save_config(project.id, body));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->name, "linked");
  EXPECT_TRUE(fs::is_symlink(root / "kelvo.toml"));
  EXPECT_EQ(read_file(root / "config/kelvo.toml"), body.toml);
  EXPECT_EQ(used_today("toml_edit"), 1);
}

TEST_F(OnboardingServiceTest, ProposalRuns) {
  const auto project = add(make_repo());
  const std::string valid = "SUMMARY: Named it.\n```toml\n[project]\nname = \"x\"\n```\n";
  const std::string invalid = "```toml\n[project]\nbogus = 1\n```";
  struct Case {
    std::vector<std::string> replies;
    std::string proposed;  // "" for the refusal
    bool valid;
    std::size_t runs;
  };
  const Case cases[] = {
      {{valid, invalid}, "[project]\nname = \"x\"\n", true, 1},
      {{invalid, "no block"}, "[project]\nbogus = 1\n", false, 2},
      {{"no block", "still none"}, "", false, 2},
  };
  for (const auto& c : cases) {
    replies(c.replies);
    const std::size_t before = fake_agent_log("claude", "prompt").size();
    auto proposal = run(app_->onboarding->propose_config(project.id, "name it"));
    EXPECT_EQ(fake_agent_log("claude", "prompt").size() - before, c.runs) << c.replies[0];
    if (c.proposed.empty()) {
      ASSERT_FALSE(proposal);
      EXPECT_EQ(proposal.error().message(),
                "Claude didn't propose a kelvo.toml; try describing the change differently");
      continue;
    }
    ASSERT_TRUE(proposal) << proposal.error().message();
    EXPECT_EQ(proposal->proposed, c.proposed);
    EXPECT_EQ(proposal->valid, c.valid);
  }
  // The second run of an invalid proposal shows it with its problems.
  const auto prompts = fake_agent_log("claude", "prompt");
  const std::string retry(prompts[prompts.size() - 3].at("text").as_string());
  EXPECT_NE(retry.find("Your last proposal was:\n```toml\n[project]\nbogus = 1\n```\nIt doesn't match the schema:\n- "),
            std::string::npos)
      << retry;
}

}  // namespace
}  // namespace kelvo::sessions::testing
