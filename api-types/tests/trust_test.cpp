/*
 * Checks the JSON of the trust review and the reading of its approval. The two write tests take
 * the extremes, a review with nothing to run and one with every part filled, and compare the whole
 * text. The read test runs a table of bodies through json::read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/trust.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// Empty optionals become null and empty lists become [], so no key is dropped when there is
// nothing to review.
TEST(TrustWriteTest, ReviewWithoutCommandsWritesEveryKey) {
  ConfigTrust none;
  none.status = "none";
  none.first_time = true;
  EXPECT_EQ(json::to_string(none),
            R"({"status":"none","hash":null,"first_time":true,"setup":null,"teardown":null,)"
            R"("services":[],"env":[],"agents":[],"changes":[]})");
}

TEST(TrustWriteTest, FilledReviewKeepsDeclarationOrderInEveryPart) {
  ConfigTrust t;
  t.status = "needs_approval";
  // The parentheses matter: with braces, 64 and 'a' would be taken as a list of two characters.
  t.hash = std::string(64, 'a');
  // A section without a script but with a shell is still an object, with script null inside it.
  // That differs from a section that is not set, which is null as a whole.
  t.setup = TrustScript{std::nullopt, {"bash", "-lc"}, {}, {}};
  t.teardown = TrustScript{"make clean\n", {}, {".env"}, {"node_modules"}};
  t.services = {{"web", "npm run dev", std::nullopt, {"PORT"}}, {"worker", "make worker", "jobs", {}}};
  t.env = {"TOKEN"};
  t.agents = {{"mine", "./agent", {"--fast"}, {"KEY"}}, {"codex", std::nullopt, {}, {}}};
  t.changes = {{"env.A_NEW", "added"}, {"run.web", "changed"}};
  EXPECT_EQ(json::to_string(t),
            R"({"status":"needs_approval","hash":")" + std::string(64, 'a') + R"(","first_time":false,)"
            R"("setup":{"script":null,"shell":["bash","-lc"],"copy":[],"symlink":[]},)"
            R"("teardown":{"script":"make clean\n","shell":[],"copy":[".env"],"symlink":["node_modules"]},)"
            R"("services":[{"name":"web","cmd":"npm run dev","cwd":null,"env":["PORT"]},)"
            R"({"name":"worker","cmd":"make worker","cwd":"jobs","env":[]}],"env":["TOKEN"],)"
            R"("agents":[{"name":"mine","cmd":"./agent","args":["--fast"],"env":["KEY"]},)"
            R"({"name":"codex","cmd":null,"args":[],"env":[]}],)"
            R"("changes":[{"item":"env.A_NEW","change":"added"},{"item":"run.web","change":"changed"}]})");
}

// Reading checks that hash is present once and is a string, not its length or form: "abc" passes.
TEST(TrustReadTest, ApproveConfigBodies) {
  struct Case {
    const char* body;
    const char* hash;   // read as this, when `error` is empty
    const char* error;
  };
  const Case cases[] = {
      {R"({"hash":"abc"})", "abc", ""},
      {R"({"hash":"abc","other":1})", "abc", ""},
      {R"({})", "", "missing field `hash`"},
      {R"({"hash":null})", "", "invalid type: null, expected a string"},
      {R"({"hash":1})", "", "invalid type: integer `1`, expected a string"},
      {R"({"hash":"a","hash":"b"})", "", "duplicate field `hash`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = json::read<ApproveConfig>(c.body);
    // An empty error text marks a body that must be accepted. A failed ASSERT ends the whole test,
    // so the cases after it do not run; the trace names the body concerned.
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->hash, c.hash);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kelvo::types
