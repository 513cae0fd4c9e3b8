/*
 * Pins the exact texts, names and order from which a configuration's digests and fingerprint are
 * computed. Approvals are matched by these hashes, so a change in key order, spacing or escaping
 * would make approvals already stored stop matching. The cases go from one worked configuration
 * through script texts, blank sections and item names to the fields of services and agents.
 */
#include "core/configs/trust/items.h"

#include <gtest/gtest.h>

namespace kelvo::configs::trust {
namespace {

using config::RepoConfig;
using config::ScriptSection;

// Digests below were computed independently of this code.
constexpr const char* kDevDigest = "8a17302d4ffff29e2c56f898715bc382516e3d6211a2b73495ce57d70fd2f8ad";
constexpr const char* kPnpmDigest = "594ea73b960b5c7680b19842183ca2349692a29e62f1f617aab6cb73912e230b";
constexpr const char* kExampleFingerprint =
    "63b46d8b64f4e6d60dd961d10e47a0672c33d3f0d2f06fdf6aa479e434baff9e";

TEST(TrustItems, WorkedExampleIsReproducedByteForByte) {
  RepoConfig config;
  config.setup.script = "pnpm install";
  config.env["MODE"] = "dev";
  const TrustItems items = trust_items(config);
  // The whole map is compared, so an unexpected extra item fails here too.
  EXPECT_EQ(items, (TrustItems{{"env.MODE", kDevDigest}, {"setup", kPnpmDigest}}));
  EXPECT_EQ(fingerprint(config), kExampleFingerprint);
}

// Each key is written even when unset, so an absent shell (`null`) and an empty shell list (`[]`)
// give different texts. In the escaping case the quotes, the backslash, the newline and byte 0x01
// are escaped, while 0x7f, the slash and the non-ASCII letter stay as they are.
TEST(TrustItems, ScriptTexts) {
  struct Case {
    const char* name;
    ScriptSection section;
    const char* text;
  } cases[] = {
      {"script only", {.script = "npm ci"}, R"({"script":"npm ci","copy":[],"symlink":[],"shell":null})"},
      {"copies without script", {.copy = {"a", "b"}},
       R"({"script":null,"copy":["a","b"],"symlink":[],"shell":null})"},
      {"blank script beside a copy", {.script = "", .copy = {".env"}},
       R"({"script":"","copy":[".env"],"symlink":[],"shell":null})"},
      {"empty shell list", {.shell = std::vector<std::string>{}},
       R"({"script":null,"copy":[],"symlink":[],"shell":[]})"},
      {"escaping", {.script = "echo \"a\\b\"\n\x01\x7f/\u00e9"},
       "{\"script\":\"echo \\\"a\\\\b\\\"\\n\\u0001\x7f/\u00e9\",\"copy\":[],\"symlink\":[],\"shell\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_text(c.section), c.text) << c.name;
  EXPECT_EQ(script_digest({.script = "npm ci"}),
            "71698f36f5e5da9b0590f040645264e3015496c451ac24b8fafc7cb0cff91864");
  EXPECT_EQ(script_digest({.copy = {"a", "b"}}),
            "f77e6a074489405d39640ffa43a19a4f73059c0673f3c31690e1c2634695c062");
}

TEST(TrustItems, EmptySectionsGiveNoItem) {
  RepoConfig config;
  config.setup.script = "   \n\t";
  config.project.name = "only project and ports";
  config.ports.extra = 3;
  EXPECT_TRUE(trust_items(config).empty());
  EXPECT_EQ(fingerprint(config), std::nullopt);

  // Being set is what counts for the shell: an empty list still makes an item, unlike the
  // whitespace-only script above.
  config.teardown.shell = std::vector<std::string>{};
  EXPECT_EQ(trust_items(config).count("teardown"), 1u);
}

TEST(TrustItems, NamesAndOrder) {
  RepoConfig config;
  config.run["web"] = {.cmd = "npm start", .url = "http://localhost:$KELVO_PORT"};
  config.env["Z"] = "1";
  config.agents["mine"] = {.cmd = "x"};
  config.setup.script = "make";
  config.teardown.script = "make clean";
  std::vector<std::string> names;
  for (const auto& entry : trust_items(config)) names.push_back(entry.first);
  // Table entries get the table's name as a prefix, sections stand under their own name, and the
  // result is sorted by the full name whatever order the fields were set in.
  EXPECT_EQ(names, (std::vector<std::string>{"agents.mine", "env.Z", "run.web", "setup", "teardown"}));
}

// The review shows no `url`, `model` or `idle_seconds`, yet a change to one of them must still
// call for a new approval. Each copy differs from `base` in a single field, so a failure points to
// a field the digest leaves out.
TEST(TrustItems, HiddenFieldsStillChangeTheFingerprint) {
  RepoConfig base;
  base.run["web"] = {.cmd = "npm start"};
  base.agents["codex"] = {.model = "gpt-5"};
  const auto before = fingerprint(base);

  RepoConfig url = base;
  url.run["web"].url = "http://x";
  RepoConfig model = base;
  model.agents["codex"].model = "o3";
  RepoConfig idle = base;
  idle.agents["codex"].idle_seconds = 9;
  RepoConfig env_rename = base;
  env_rename.run["web"].env["A"] = "1";

  for (const RepoConfig* c : {&url, &model, &idle, &env_rename}) EXPECT_NE(fingerprint(*c), before);
}

TEST(TrustItems, ItemTextsOfServicesAndAgents) {
  // The digests of services and agents cover these exact texts.
  RepoConfig config;
  // The variables are given as B, A and expected as A, B: the order they are written in does not
  // affect the digest.
  config.run["api"] = {.cmd = "go run .", .cwd = "srv", .env = {{"B", "2"}, {"A", "1"}}};
  config.agents["mine"] = {.args = {"--x"}, .cmd = "run", .idle_seconds = 7};
  const TrustItems items = trust_items(config);
  EXPECT_EQ(items.at("run.api"),
            sha256_hex(R"({"cmd":"go run .","url":null,"cwd":"srv","env":{"A":"1","B":"2"}})"));
  EXPECT_EQ(items.at("agents.mine"),
            sha256_hex(
                R"({"model":null,"args":["--x"],"cmd":"run","env":{},"prompt_regex":null,"idle_seconds":7})"));
}

}  // namespace
}  // namespace kelvo::configs::trust
