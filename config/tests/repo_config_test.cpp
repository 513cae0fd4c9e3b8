/*
 * Pins the JSON form of RunService and RepoConfig, and the idle time that idle_after works out
 * from an AgentConfig. Writing is complete, with null for absent values, while reading is lenient:
 * just `cmd` is required of a service, and unknown keys are skipped.
 */
#include "config/repo_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>

#include "json/codec.h"

namespace kelvo::config {
namespace {

// The JSON form that session-defined services are stored in.
TEST(RunServiceJsonTest, WritesEveryKeyInDeclarationOrder) {
  RunService s;
  s.cmd = "pnpm dev --port $KELVO_PORT";
  EXPECT_EQ(json::to_string(s), R"({"cmd":"pnpm dev --port $KELVO_PORT","url":null,"cwd":null,"env":{}})");
  s.url = "http://localhost:$KELVO_PORT";
  s.cwd = "web";
  // Given as Z then A but written as A then Z: the map sorts its keys, while the record's own keys
  // keep declaration order.
  s.env = {{"Z", "1"}, {"A", "2"}};
  EXPECT_EQ(json::to_string(s),
            R"({"cmd":"pnpm dev --port $KELVO_PORT","url":"http://localhost:$KELVO_PORT","cwd":"web","env":{"A":"2","Z":"1"}})");
}

TEST(RunServiceJsonTest, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"cmd":"x"})", nullptr},
      {R"({"cmd":"x","url":null,"cwd":null})", nullptr},
      {R"({"cmd":"x","colour":{"deep":[1]}})", nullptr},  // unknown keys are skipped
      {R"({"cwd":"app"})", "missing field `cmd`"},
      {R"({"cmd":3})", "invalid type: integer `3`, expected a string"},
      {R"({"cmd":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = json::read<RunService>(c.text);
    if (!c.error) {
      // Every readable row has `cmd` set to `x` and no URL or environment, so one set of checks
      // serves them all. A new row must keep to that.
      ASSERT_TRUE(r) << c.text << ": " << r.error().reason();
      EXPECT_EQ(r->cmd, "x");
      EXPECT_FALSE(r->url);
      EXPECT_TRUE(r->env.empty());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // A map of services fails as a whole on one bad entry.
  auto map = json::read<std::map<std::string, RunService>>(R"({"api":{"cmd":"a"},"web":{"cwd":"x"}})");
  EXPECT_FALSE(map);
}

TEST(RepoConfigJsonTest, DefaultConfigurationForm) {
  // Absent optionals are written as null and empty lists as `[]`, so a `shell` that is not set
  // stays distinct from an empty one.
  EXPECT_EQ(json::to_string(RepoConfig{}),
            R"({"project":{"name":null,"base_branch":null,"default_agent":null,"branch_prefix":null,"team":null},)"
            R"("setup":{"script":null,"copy":[],"symlink":[],"shell":null},"run":{},)"
            R"("teardown":{"script":null,"copy":[],"symlink":[],"shell":null},"env":{},"agents":{},"checks":{},)"
            R"("ports":{"extra":null},"team":{"members":[]}})");
}

// No value gives 4 seconds, but a written 0 stays 0 and does not fall back to the default.
TEST(RepoConfigTest, IdleTimeDefaultsAndSaturates) {
  AgentConfig a;
  EXPECT_EQ(idle_after(a), std::chrono::seconds(4));
  a.idle_seconds = 0;
  EXPECT_EQ(idle_after(a), std::chrono::seconds(0));
  a.idle_seconds = 90;
  EXPECT_EQ(idle_after(a), std::chrono::seconds(90));
  a.idle_seconds = std::numeric_limits<std::uint64_t>::max();
  auto huge = idle_after(a);
  // Saturation must still leave a very long time: the bound is 876,000 hours, about 100 years.
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 100));
  // Adding it to a clock reading must not overflow.
  auto now = std::chrono::steady_clock::now();
  // A clock that counts signed 64-bit nanoseconds spans about 292 years, so the cap must leave
  // room for the present reading. If the sum wrapped round, it would come out before `now`.
  EXPECT_GT(now + huge, now);
}

}  // namespace
}  // namespace kelvo::config
