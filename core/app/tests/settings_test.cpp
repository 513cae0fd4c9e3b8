/*
 * Checks how user settings are stored and read, and how the agent programs are found. Saving
 * validates the settings, writes an indented JSON file readable by its owner alone, and leaves
 * everything untouched on a refusal. Reading is forgiving: a file that can't be used as a whole
 * gives the defaults. The later tests change environment variables and use fake programs to show
 * which source wins, that versions are asked for in parallel, and that a project's own agents
 * appear only after approval.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log/capture.h"
#include "core/app/tests/fixture.h"

namespace kelvo::sessions::testing {
namespace {

class SettingsTest : public ServiceTest {
 protected:
  // The path is where the service itself looks, so tests can place a file there by hand or read
  // what a save wrote.
  fs::path file() const { return data_ / "settings.json"; }
};

// Compared byte for byte, so the order of the fields, the indentation of two spaces and the
// missing line feed at the end are all part of what is checked.
constexpr const char* kDefaultsFile = R"({
  "default_agent": "claude-code",
  "models": {},
  "permission_mode": "acceptEdits",
  "instructions": "",
  "ai_titles": true,
  "auto_start_services": false,
  "branch_prefix": "kelvo/",
  "delete_branch_on_archive": false,
  "draft_prs": false,
  "editor": "auto",
  "notify_needs_you": true,
  "notify_finished": true,
  "team_auto_extend": true,
  "effort": ""
})";

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  const types::Settings s = app_->settings->settings();
  // Comparing the JSON texts covers all written fields at once; the two checks below pin actual
  // values, which a comparison with the same defaults could not.
  EXPECT_EQ(json::to_string(s), json::to_string(types::Settings{}));
  EXPECT_EQ(s.default_agent, "claude-code");
  EXPECT_EQ(s.branch_prefix, "kelvo/");
}

TEST_F(SettingsTest, SavedFileIsPrivateIndentedAndInOrder) {
  auto saved = app_->settings->save_settings(types::Settings{});
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(file()), kDefaultsFile);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  types::Settings s;
  // Given out of order on purpose: the file must list aider, claude-code, codex. The empty model
  // of aider is written as well, not dropped.
  s.models = {{"codex", "o3"}, {"claude-code", "sonnet"}, {"aider", ""}};
  s.instructions = "say \"hi\"\n";
  ASSERT_TRUE(app_->settings->save_settings(s));
  const std::string text = read_file(file());
  EXPECT_NE(text.find("  \"models\": {\n    \"aider\": \"\",\n    \"claude-code\": \"sonnet\",\n    \"codex\": \"o3\"\n  },"),
            std::string::npos)
      << text;
  // In this raw string the backslashes are literal: the quotes and the line feed of the
  // instructions must appear escaped in the file.
  EXPECT_NE(text.find(R"("instructions": "say \"hi\"\n",)"), std::string::npos) << text;
  EXPECT_EQ(app_->settings->settings().models.at("claude-code"), "sonnet");
}

TEST_F(SettingsTest, RefusalsWriteNothing) {
  ASSERT_TRUE(app_->settings->save_settings(types::Settings{}));
  const std::string before = read_file(file());
  // Each change spoils freshly made default settings, so one case can't affect the next. The
  // no-break space counts as a space in the prefix.
  struct Case {
    const char* name;
    std::function<void(types::Settings&)> change;
    const char* error;
  } cases[] = {
      {"permission", [](auto& s) { s.permission_mode = "acceptedits"; }, "unknown permission mode acceptedits"},
      {"editor", [](auto& s) { s.editor = "vim"; }, "unknown editor vim"},
      {"prefix", [](auto& s) { s.branch_prefix = "my prefix/"; }, "the branch prefix can't contain spaces"},
      {"prefix nbsp", [](auto& s) { s.branch_prefix = "a\u00a0b"; }, "the branch prefix can't contain spaces"},
      {"model", [](auto& s) { s.models["claude-code"] = "gpt-5"; }, "gpt-5 isn't a model claude-code knows"},
      {"effort", [](auto& s) { s.effort = "huge"; }, "unknown effort huge"},
      {"agent", [](auto& s) { s.default_agent = "anything"; }, "unknown agent anything"},
      {"first failing check wins",
       [](auto& s) {
         // Both values are wrong, but only the permission mode is reported, as it is checked
         // before the editor.
         s.permission_mode = "nope";
         s.editor = "nope";
       },
       "unknown permission mode nope"},
  };
  // Subscribed after the first, successful save, so the event of that save is not mistaken for one
  // from a refusal.
  auto sub = bus_->subscribe_since(std::nullopt);
  for (const auto& c : cases) {
    types::Settings s;
    c.change(s);
    auto r = app_->settings->save_settings(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(sub.receiver.try_recv().index(), 3u) << "nothing published";

  types::Settings ok;
  // An empty prefix is allowed; the check is about spaces, not about length.
  ok.branch_prefix = "";
  ok.effort = "max";
  ok.default_agent = "shell";
  EXPECT_TRUE(app_->settings->save_settings(ok));
}

TEST_F(SettingsTest, ReaderFallsBackToAllDefaults) {
  struct Case {
    const char* text;
    // The editor serves as the probe: "zed" means the file was taken, "auto" that it was thrown
    // away whole. One field of the wrong type, a repeated key, trailing text or a byte order mark
    // is enough for that, while an unknown key is ignored.
    std::string editor;
  } cases[] = {
      {R"({"editor":"zed"})", "zed"},
      {"{\"editor\":\"zed\"}\n\n", "zed"},
      {R"({"editor":"zed","ai_titles":"no"})", "auto"},
      {R"({"editor":"zed","ai_titles":null})", "auto"},
      {R"({"editor":"zed","editor":"code"})", "auto"},
      {R"({"editor":"zed"} x)", "auto"},
      {"\xEF\xBB\xBF{\"editor\":\"zed\"}", "auto"},
      {"", "auto"},
      {R"({"editor":"zed","colour":"blue"})", "zed"},
      {R"({"editor":"zed","models":{"codex":1}})", "auto"},
      // The values in field order, as an array: no record.
      {R"(["claude-code",{},"acceptEdits","",true,false,"kelvo/",false,false,"zed"])", "auto"},
  };
  for (const auto& c : cases) {
    // The file is replaced behind the service's back, and the next call must show it, so settings
    // can't be held from an earlier read.
    write_file(file(), c.text);
    EXPECT_EQ(app_->settings->settings().editor, c.editor) << c.text;
  }
  write_file(file(), R"({"permission_mode":"whatever","models":{"codex":"gpt-5"}})");
  // Reading checks types but not values: a save would refuse this permission mode, yet here it
  // comes through unchanged.
  EXPECT_EQ(app_->settings->settings().permission_mode, "whatever");
  EXPECT_EQ(app_->settings->settings().models.size(), 1u);

  // A folder where the file should be.
  fs::remove(file());
  // Something exists at the path but can't be read as a file, and the defaults must come back all
  // the same.
  fs::create_directories(file());
  EXPECT_EQ(app_->settings->settings().editor, "auto");
}

TEST_F(SettingsTest, AFileHoldingNoObjectIsIgnoredWithAWarning) {
  constexpr std::string_view kIgnored = "settings file ignored, using the default settings";
  // All six are valid JSON, so it is the type of the outermost value that makes the file unusable,
  // not a syntax error.
  for (const char* text : {R"(["x"])", "[]", R"("x")", "7", "null", "true"}) {
    write_file(file(), text);
    // A new capture for each text, so exactly one warning has to come from this one read.
    log::Capture logs;
    EXPECT_EQ(json::to_string(app_->settings->settings()), json::to_string(types::Settings{})) << text;
    const auto warned = logs.with_message(kIgnored);
    ASSERT_EQ(warned.size(), 1u) << text;
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].field("path"), file().string());
    EXPECT_NE(warned[0].field("error").value_or("").find("invalid type: "), std::string::npos)
        << warned[0].field("error").value_or("");
  }
  fs::remove(file());
  log::Capture logs;
  EXPECT_EQ(app_->settings->settings().editor, "auto");
  EXPECT_TRUE(logs.with_message(kIgnored).empty()) << "a missing file is the usual case";
}

TEST_F(SettingsTest, OverlappingSavesNeverTearTheFile) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      types::Settings s;
      // Each writer repeats its own letter 20000 times, which makes the file long enough for
      // overlapping writes to mix. Whichever save comes last, the result must parse and have the
      // full length.
      s.instructions = std::string(20000, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(app_->settings->save_settings(s));
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = read_file(file());
  auto read = json::read<types::Settings>(text);
  ASSERT_TRUE(read) << "torn file";
  EXPECT_EQ(read->instructions.size(), 20000u);
}

TEST_F(SettingsTest, ProgramsFromEnvironmentThenPath) {
  setenv("KELVO_CLAUDE_BIN", "/opt/claude", 1);
  EXPECT_EQ(app_->programs->claude_bin(), "/opt/claude");
  // A variable that is set but empty still wins over the search in `PATH`; only unsetting it
  // brings the search back.
  setenv("KELVO_CLAUDE_BIN", "", 1);
  EXPECT_EQ(app_->programs->claude_bin(), "");
  unsetenv("KELVO_CLAUDE_BIN");
  EXPECT_EQ(app_->programs->claude_bin(), (fakes() / "claude").string());
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(app_->programs->claude_bin(), std::nullopt);

  unsetenv("KELVO_CODEX_BIN");
  // `PATH` still points to a folder that does not exist, so without the variable nothing is found.
  EXPECT_EQ(app_->programs->codex_bin(), std::nullopt);
  setenv("KELVO_CODEX_BIN", "/env/codex", 1);
  EXPECT_EQ(app_->programs->codex_bin(), "/env/codex");
  // A path set in the program goes before the environment variable, which is still set at this
  // point.
  app_->programs->set_codex_bin("/remembered/codex");
  EXPECT_EQ(app_->programs->codex_bin(), "/remembered/codex");
}

TEST_F(SettingsTest, VersionProbesRunAtOnce) {
  // Each fake answers only once all five probes have started: one after
  // another, each would run into its time limit and report no version.
  const fs::path dir = tmp_.path() / "probes";
  // In the order in which the agents are listed, because the loop at the end compares by index.
  const std::vector<std::string> programs{"claude", "codex", "gemini", "opencode", "aider"};
  for (const auto& name : programs) {
    // Each script leaves a marker beside itself and waits until it counts five, so none can answer
    // before all have been started. The dot and the end anchor in the pattern keep the programs
    // themselves out of the count.
    write_file(dir / name,
               "#!/bin/sh\n"
               "touch \"$0.started\"\n"
               "until [ \"$(ls \"$(dirname \"$0\")\" | grep -c '\\.started$')\" -ge 5 ]; do sleep 0.05; done\n"
               "echo '1.2.3 (fake)'\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  setenv("KELVO_CLAUDE_BIN", (dir / "claude").c_str(), 1);
  // The system folders stay in the path because the scripts need `ls`, `grep`, `dirname` and
  // `sleep`; the fakes come first so that they are found before installed programs.
  setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);

  const auto agents = app_->programs->agents(std::nullopt).value();
  // The five probed programs and `shell`, which comes last and has no fake here. Of "1.2.3 (fake)"
  // only the number is kept.
  ASSERT_EQ(agents.size(), 6u);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    EXPECT_EQ(agents[i].version, "1.2.3") << agents[i].id;
  }
}

TEST_F(SettingsTest, AgentsOfAProjectNeedItsApproval) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[agents.mine]\ncmd = \"run-me\"\nmodel = \"m1\"\n");
  const types::Project p = add(repo);
  auto ids = [&](std::optional<std::string> project) {
    std::vector<std::string> out;
    // The list is held in a variable because looping over `.value()` of a temporary directly could
    // leave the loop with a destroyed object.
    const auto agents = app_->programs->agents(project).value();
    for (const auto& a : agents) out.push_back(a.id);
    return out;
  };
  const std::vector<std::string> builtin{"claude-code", "codex", "gemini", "opencode", "aider", "shell"};
  EXPECT_EQ(ids(std::nullopt), builtin);
  // Before the approval the project's agent is simply left out; the call still succeeds with the
  // built-in ones.
  EXPECT_EQ(ids(p.id), builtin);
  // The approval names the hash of the configuration as it is now, so it applies to these
  // commands.
  ASSERT_TRUE(app_->trust->approve_config(p.id, *app_->trust->config_trust(p.id)->hash));
  auto with_custom = builtin;
  with_custom.push_back("mine");
  EXPECT_EQ(ids(p.id), with_custom);
  auto missing = app_->programs->agents("01NOPE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace kelvo::sessions::testing
