// `kelvo-core schema` prints the configuration schema, and a real JSON
// Schema validator accepts it and judges sample files as the reader does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/load_repo.h"
#include "config/repo_schema.h"
#include "json/writer.h"
#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

using testing::TempDir;

// Reads in binary so that comparisons are byte for byte. A file that can't be opened gives an
// empty string, not a failure.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// std::system returns a packed wait status (exit code 1 arrives as 256 on Linux), so the macros
// unpack it. A command ended by a signal gives -1, which no exit code can equal.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

const std::filesystem::path kData = std::filesystem::path(KELVO_SOURCE_DIR) / "config/tests/data";

TEST(SchemaCommandTest, PrintsTheSchemaIndentedWithOneFinalLineFeed) {
  TempDir dir;
  auto out = dir.path() / "schema.json";
  auto err = dir.path() / "stderr";
  ASSERT_EQ(run(quote(KELVO_CORE_BIN) + " schema >" + quote(out) + " 2>" + quote(err)), 0);
  // Standard error has its own file, so stray output shows up here and not inside the schema text.
  EXPECT_EQ(slurp(err), "");
  std::string printed = slurp(out);
  std::string expected;
  json::Writer(expected, json::Style::Indented).value(repo_schema());
  expected += '\n';
  EXPECT_EQ(printed, expected);
  // The expected text above comes from json::Writer and repo_schema(), so it would follow a change
  // in either. This literal start pins the two-space indent and the first keys.
  EXPECT_EQ(printed.rfind("{\n  \"$defs\": {\n    \"AgentConfig\": {\n", 0), 0u) << printed.substr(0, 80);
}

TEST(SchemaCommandTest, ValidatesAsDraft202012AndJudgesSamplesLikeTheReader) {
  TempDir dir;
  auto schema = dir.path() / "schema.json";
  ASSERT_EQ(run(quote(KELVO_CORE_BIN) + " schema >" + quote(schema)), 0);

  const char* samples[] = {"sample", "unknown-key", "missing-cmd", "port-range"};
  std::string command = "/usr/bin/python3 " +
                        quote(std::filesystem::path(KELVO_SOURCE_DIR) / "config/tests/validate_schema.py") +
                        " " + quote(schema);
  for (const char* s : samples) command += " " + quote(kData / (std::string(s) + ".kelvo.toml"));
  auto verdicts = dir.path() / "verdicts";
  ASSERT_EQ(run(command + " >" + quote(verdicts)), 0) << "the schema is not a valid draft 2020-12 schema";

  std::istringstream lines(slurp(verdicts));
  std::string line;
  // Verdicts are matched to samples by position: one line each, in the order the command listed
  // them.
  for (const char* s : samples) {
    ASSERT_TRUE(std::getline(lines, line)) << s;
    LoadedRepo loaded = parse_repo(slurp(kData / (std::string(s) + ".kelvo.toml")));
    // A diagnostic of any severity makes the sample unclean, and then the validator has to say
    // something other than "valid".
    bool clean = loaded.diagnostics.empty();
    EXPECT_EQ(line == "valid", clean) << s << ": " << line;
  }
}

}  // namespace
}  // namespace kelvo::config
