// Whether Gemini will ask to trust the folder it starts in, as measured
// with the real program (0.56.0 and 0.72.0): a folder a rule of its
// trusted-folders file covers, at any level, is not asked about.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/adapters/clis.h"
#include "core/adapters/gemini_trust.h"
#include "core/adapters/tests/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace kelvo::adapters::clis {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// File contents go in as text and nullopt stands for a missing file, so the test itself writes
// nothing to disk and the folders named need not exist. What is checked is whether a question
// comes, not whether the folder ends up trusted: a DO_NOT_TRUST rule settles the matter just as
// TRUST_FOLDER does, so both expect false.
TEST(GeminiTrustTest, AFolderNoRuleCoversIsAskedAbout) {
  const fs::path folder = "/home/u/worktrees/app/fix-login";
  struct Case {
    const char* what;
    std::optional<std::string> folders;
    std::optional<std::string> settings;
    bool asks;
  };
  // Rules match by whole path components. TRUST_PARENT stands for the folder one level above the
  // path it is written on: on .../app/other it covers .../app and so fix-login too, while on
  // .../fix-login/sub/deeper it covers just .../fix-login/sub, which lies below, so Gemini still
  // asks. Likewise .../app/fix is a prefix of the text but no ancestor. A rule or file that can't
  // be understood counts as absent.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, true},
      {"the folder trusted", R"({"/home/u/worktrees/app/fix-login": "TRUST_FOLDER"})", std::nullopt, false},
      {"a folder above trusted", R"({"/home/u/worktrees": "TRUST_FOLDER"})", std::nullopt, false},
      {"written with a slash", R"({"/home/u/worktrees/": "TRUST_FOLDER"})", std::nullopt, false},
      {"a sibling's parent trusted", R"({"/home/u/worktrees/app/other": "TRUST_PARENT"})", std::nullopt, false},
      {"the folder's own parent trusted", R"({"/home/u/worktrees/app/fix-login": "TRUST_PARENT"})", std::nullopt,
       false},
      {"the folder not trusted", R"({"/home/u/worktrees/app/fix-login": "DO_NOT_TRUST"})", std::nullopt, false},
      {"a folder above not trusted", R"({"/home/u": "DO_NOT_TRUST"})", std::nullopt, false},
      {"only a folder below", R"({"/home/u/worktrees/app/fix-login/sub": "TRUST_FOLDER"})", std::nullopt, true},
      {"a name that only begins the same", R"({"/home/u/worktrees/app/fix": "TRUST_FOLDER"})", std::nullopt, true},
      {"a parent rule of a folder below", R"({"/home/u/worktrees/app/fix-login/sub/deeper": "TRUST_PARENT"})",
       std::nullopt, true},
      {"a relative path", R"({"worktrees": "TRUST_FOLDER"})", std::nullopt, true},
      {"a level it does not know", R"({"/home/u": "TRUST_ALWAYS"})", std::nullopt, true},
      {"a file that is no JSON", "{not json", std::nullopt, true},
      {"comments and a trailing comma", "// mine\n{\"/home/u\": \"TRUST_FOLDER\",}", std::nullopt, false},
      {"the check turned off", std::nullopt, R"({"security": {"folderTrust": {"enabled": false}}})", false},
      {"the check turned on", std::nullopt, R"({"security": {"folderTrust": {"enabled": true}}})", true},
      {"settings of other things", std::nullopt, R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // workspace_trusted is left at its default here. The "no file" row must ask, so that default
    // has to stay false.
    EXPECT_EQ(gemini_asks_trust(folder, {.trusted_folders = c.folders, .settings = c.settings}), c.asks);
  }
  // The same input as the "no file" row, which asks, plus the flag: the flag alone is enough to
  // silence the question.
  EXPECT_FALSE(gemini_asks_trust(folder, {.workspace_trusted = true}));
}

// Its files are read where Gemini reads them: under GEMINI_CLI_HOME, else
// HOME, the trusted folders where GEMINI_CLI_TRUSTED_FOLDERS_PATH says; the
// agent's own environment before the core's.
TEST(GeminiTrustTest, ItsFilesAreReadWhereGeminiReadsThem) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path other = dir.path() / "other";
  // Both homes get the same two files, each holding its own home's path, so the text that comes
  // back tells which home it was read from.
  for (const fs::path& p : {home, other}) {
    fs::create_directories(p / ".gemini");
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before anything reads it. The path goes into the JSON unescaped, which holds as long as it
    // has no quote or backslash.
    std::ofstream(p / ".gemini" / "trustedFolders.json") << "{\"" << p.string() << "\": \"TRUST_FOLDER\"}";
    std::ofstream(p / ".gemini" / "settings.json") << "{\"from\": \"" << p.string() << "\"}";
  }
  const fs::path listed = dir.path() / "listed.json";
  std::ofstream(listed) << "{}";
  ScopedEnv home_env("HOME", home.string());
  // Clearing the GEMINI variables keeps settings of whoever runs the tests from redirecting the
  // lookups below.
  ScopedEnv cli_home("GEMINI_CLI_HOME", std::nullopt);
  ScopedEnv folders("GEMINI_CLI_TRUSTED_FOLDERS_PATH", std::nullopt);
  ScopedEnv trusted("GEMINI_CLI_TRUST_WORKSPACE", std::nullopt);

  // An empty map means the agent sets nothing of its own, so the process's HOME decides.
  GeminiTrust got = gemini_trust_of({});
  // A missing file turns into empty text here, in which find gives npos, so the check fails
  // cleanly instead of reading an empty optional.
  EXPECT_NE(got.trusted_folders.value_or("").find(home.string()), std::string::npos);
  EXPECT_NE(got.settings.value_or("").find(home.string()), std::string::npos);
  EXPECT_FALSE(got.workspace_trusted);

  // HOME still points at the first home, yet both files must now come from the agent's
  // GEMINI_CLI_HOME.
  got = gemini_trust_of({{"GEMINI_CLI_HOME", other.string()}});
  EXPECT_NE(got.trusted_folders.value_or("").find(other.string()), std::string::npos);
  EXPECT_NE(got.settings.value_or("").find(other.string()), std::string::npos);

  // The path variable moves the trusted folders alone. Settings come from HOME again, since each
  // call starts from the map it is given and nothing of the previous call's GEMINI_CLI_HOME
  // remains.
  got = gemini_trust_of({{"GEMINI_CLI_TRUSTED_FOLDERS_PATH", listed.string()}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"}});
  EXPECT_EQ(got.trusted_folders, "{}");
  EXPECT_NE(got.settings.value_or("").find(home.string()), std::string::npos);
  EXPECT_TRUE(got.workspace_trusted);

  // This folder is not created, so neither file exists. Both must come back as nullopt, not as
  // empty text, which would mean a file that is there.
  ScopedEnv empty_home("HOME", (dir.path() / "nobody").string());
  got = gemini_trust_of({});
  EXPECT_FALSE(got.trusted_folders);
  EXPECT_FALSE(got.settings);
}

// Started with a prompt in a folder it would ask about, Gemini gets the
// prompt typed (once its prompt shows) instead of on its command line; in a
// folder it trusts, on its command line as before. A resume has no prompt.
TEST(GeminiTrustTest, ThePromptIsTypedWhereGeminiWouldAskFirst) {
  testing::TempDir dir;
  const fs::path worktree = dir.path() / "worktree";
  fs::create_directories(worktree);
  // The .gemini folder starts without a trustedFolders.json, so no rule covers the worktree at the
  // first launch.
  fs::create_directories(dir.path() / ".gemini");
  ScopedEnv path("PATH", std::string(KELVO_TEST_FIXTURES) + "/fake-agents");
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv cli_home("GEMINI_CLI_HOME", std::nullopt);
  ScopedEnv folders("GEMINI_CLI_TRUSTED_FOLDERS_PATH", std::nullopt);
  ScopedEnv trusted("GEMINI_CLI_TRUST_WORKSPACE", std::nullopt);
  LaunchContext ctx;
  ctx.worktree = worktree;
  ctx.prompt = "Write the file";

  auto spec = Gemini().launch(ctx);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->prompt_to_type, "Write the file");
  // The prompt travels one way or the other; left in the arguments as well, it would be given
  // twice.
  EXPECT_TRUE(spec->args.empty());

  // The rule is written between two launches with the same context, so the outcome changes only if
  // launch reads the file anew.
  std::ofstream(dir.path() / ".gemini" / "trustedFolders.json") << "{\"" << worktree.string() << "\": \"TRUST_FOLDER\"}";
  spec = Gemini().launch(ctx);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_FALSE(spec->prompt_to_type);
  // The whole prompt, spaces included, stays within one argument, joined to its flag by the equals
  // sign.
  EXPECT_EQ(spec->args, std::vector<std::string>{"--prompt-interactive=Write the file"});

  // Without the rule Gemini would ask again, so the missing typed prompt below is due to the
  // resume and not to trust. The context still holds its prompt, which a resume must ignore on
  // both ways.
  fs::remove(dir.path() / ".gemini" / "trustedFolders.json");
  ctx.resume = true;
  spec = Gemini().launch(ctx);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_FALSE(spec->prompt_to_type);
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--resume", "latest"}));
}

}  // namespace
}  // namespace kelvo::adapters::clis
