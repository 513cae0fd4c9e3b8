// A sanitized core carries on after its sanitizer reported a fault (a race
// above all), so only its standard error tells: the report must reach the
// test that ran it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

TEST(SanitizerReportTest, AReportInTheCoresStandardErrorReachesTheObserver) {
  TempDir tmp;
  // Stands in for the core: its report, then its listening line, then it
  // runs until stopped.
  const std::filesystem::path fake = tmp.path() / "fake-core";
  write_file(fake,
             "#!/bin/sh\n"
             "mkdir -p \"$3\" && echo token > \"$3/core.token\"\n"
             "echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2\n"
             "echo 'kelvo-core listening on http://127.0.0.1:1'\n"
             "exec sleep 1000\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::string seen;
  auto previous = set_sanitizer_report_observer([&](std::string_view log) { seen = log; });
  {
    Core core(tmp.path() / "run", CoreOptions{.program = fake});
  }
  set_sanitizer_report_observer(std::move(previous));
  EXPECT_NE(seen.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelvo::e2e
