#include <gtest/gtest.h>

#include "core-bin/error_report.h"

namespace kelvo::corebin {
namespace {

Error chain(std::vector<std::string> innermost_first) {
  Error e(innermost_first.front());
  for (std::size_t i = 1; i < innermost_first.size(); ++i) e.context(innermost_first[i]);
  return e;
}

TEST(ErrorReportTest, CausesFollowTheOutermostMessage) {
  struct Case {
    std::vector<std::string> chain;  // innermost first
    std::string report;
  };
  const Case cases[] = {
      {{"another kelvo-core is already running for /d"}, "another kelvo-core is already running for /d"},
      {{"Address already in use", "binding loopback listener"},
       "binding loopback listener\n\nCaused by:\n    Address already in use"},
      {{"disk full", "writing /d/core.json", "start-up"},
       "start-up\n\nCaused by:\n    0: writing /d/core.json\n    1: disk full"},
      {{"line one\nline two", "outer"}, "outer\n\nCaused by:\n    line one\n    line two"},
      {{"deep\ncause", "middle", "outer"}, "outer\n\nCaused by:\n    0: middle\n    1: deep\n       cause"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(chain(c.chain)), c.report);
}

TEST(ErrorReportTest, NumbersAreRightAlignedInFiveColumns) {
  std::vector<std::string> links;
  for (int i = 0; i < 12; ++i) links.push_back("c" + std::to_string(i));
  auto report = error_report(chain(links));
  EXPECT_NE(report.find("\n    0: c10\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: c0"), std::string::npos) << report;
}

}  // namespace
}  // namespace kelvo::corebin
