#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core-bin/tests/core_process.h"
#include "testing/support/temp_dir.h"

namespace kelvo::corebin {
namespace {

using kelvo::testing::TempDir;

process::Output run(std::vector<std::string> args, process::EnvPairs env = {}) {
  auto out = process::run_sync(testing::core_command(std::move(args), std::move(env)));
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : process::Output{};
}

TEST(CliTest, VersionAndHelpGoToStandardOutput) {
  auto version = run({"--version"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "kelvo-core 0.2.4\n");
  auto help = run({"--help"});
  EXPECT_EQ(help.status.code, 0);
  for (const char* word : {"Kelvo core daemon", "serve", "openapi", "schema", "hook", "mcp", "Run the daemon (default)"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  auto serve_help = run({"serve", "--help"});
  EXPECT_EQ(serve_help.status.code, 0);
  for (const char* word : {"--port", "--data-dir", "--log-json", "--device-kind", "KELVO_PORT_PREF"}) {
    EXPECT_NE(serve_help.out.find(word), std::string::npos) << word;
  }
}

// What a newcomer types first answers as the options do: the same text on
// standard output, status 0, nothing started.
TEST(CliTest, HelpAndVersionAnswerToEveryUsualSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> same_as;
  };
  const Case cases[] = {
      {{"-h"}, {"--help"}},
      {{"help"}, {"--help"}},
      {{"version"}, {"--version"}},
      {{"serve", "-h"}, {"serve", "--help"}},
      {{"help", "serve"}, {"serve", "--help"}},
      {{"hook", "-h"}, {"hook", "--help"}},
      {{"help", "hook"}, {"hook", "--help"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto expected = run(c.same_as);
    ASSERT_EQ(expected.status.code, 0) << shown;
    ASSERT_FALSE(expected.out.empty()) << shown;
    auto out = run(c.args);
    EXPECT_EQ(out.status.code, 0) << shown << "\n" << out.err;
    EXPECT_EQ(out.out, expected.out) << shown;
    EXPECT_EQ(out.err, "") << shown;
  }
  auto help = run({"help"}).out;
  for (const char* word : {"help", "Print the version", "-h,--help"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << "\n" << help;
  }
}

TEST(CliTest, UsageErrorsExitTwoAndTouchNothing) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  struct Case {
    std::vector<std::string> args;
    process::EnvPairs env;
  };
  const Case cases[] = {
      {{"serve", "--data-dir", dir, "--port", "70000"}, {}},
      {{"serve", "--data-dir", dir, "--port", "-1"}, {}},
      {{"serve", "--data-dir", dir}, {{"KELVO_PORT_PREF", "abc"}}},
      {{"serve", "--data-dir", dir}, {{"KELVO_PORT_PREF", "65536"}}},
      {{"serve", "--data-dir", dir, "--device-kind", "laptop"}, {}},
      {{"--port", "5000", "serve", "--data-dir", dir}, {}},  // the options belong to serve
      {{"serve", "--data-dir", dir, "--nope"}, {}},
      {{"serve", "--data-dir", dir, "-p", "1"}, {}},  // long forms only
      // --log-json is a flag: it takes no value and is given once.
      {{"serve", "--data-dir", dir, "--log-json=1"}, {}},
      {{"serve", "--data-dir", dir, "--log-json=true"}, {}},
      {{"serve", "--data-dir", dir, "--log-json="}, {}},
      {{"serve", "--log-json", "--data-dir", dir, "--log-json"}, {}},
      {{"launch"}, {}},
      {{"openapi", "extra"}, {}},
      {{"help", "launch"}, {}},
      {{"version", "extra"}, {}},
      // The bare command serves: the environment's port preference is
      // checked as for `serve`.
      {{}, {{"KELVO_DATA_DIR", dir}, {"KELVO_PORT_PREF", "abc"}}},
  };
  for (const auto& c : cases) {
    auto command = testing::core_command(c.args, c.env);
    // A case that is wrongly taken would serve until stopped: it is ended
    // rather than waited for. A usage error needs no fraction of this.
    command.timeout = std::chrono::seconds(60);
    auto ran = process::run_sync(command);
    ASSERT_TRUE(ran) << ran.error().message();
    const auto& out = *ran;
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_FALSE(out.timed_out) << shown << "served instead of refusing";
    EXPECT_EQ(out.status.code, 2) << shown << out.err;
    EXPECT_EQ(out.out, "") << shown;
    EXPECT_FALSE(out.err.empty()) << shown;
    EXPECT_FALSE(std::filesystem::exists(dir)) << shown;
  }
}

TEST(CliTest, DocumentsAreOneIndentedJsonValueAndANewline) {
  for (const char* sub : {"openapi", "schema"}) {
    auto out = run({sub});
    EXPECT_EQ(out.status.code, 0) << sub;
    EXPECT_EQ(out.err, "") << sub;
    ASSERT_FALSE(out.out.empty());
    EXPECT_EQ(out.out.back(), '\n');
    EXPECT_EQ(out.out.find("\n"), 1u) << "indented, one member per line";
    boost::system::error_code ec;
    auto doc = boost::json::parse(out.out, ec);
    EXPECT_FALSE(ec) << sub;
    EXPECT_TRUE(doc.is_object());
  }
  // The schema's members are in ascending order of their keys.
  auto schema = run({"schema"}).out;
  std::vector<std::string> top;
  std::istringstream lines(schema);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  \"")) top.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
}

TEST(CliTest, ApiDocumentListsTheDocumentedRoutes) {
  auto doc = boost::json::parse(run({"openapi"}).out);
  EXPECT_EQ(doc.at("info").at("version"), "0.2.4");
  const auto& paths = doc.at("paths").as_object();
  ASSERT_TRUE(paths.contains("/api/v1/health"));
  EXPECT_EQ(paths.at("/api/v1/health").at("get").at("operationId"), "health");
  EXPECT_EQ(paths.at("/api/v1/system/shutdown").at("post").at("tags").at(0), "system");
  EXPECT_FALSE(paths.contains("/api/v1/ws/events")) << "the WebSockets are not documented";
}

TEST(CliTest, ToolsBridgeEndsQuietlyWithItsInput) {
  // Standard input is the null device: the bridge reads its end at once.
  auto out = run({"mcp"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "");
}

}  // namespace
}  // namespace kelvo::corebin
