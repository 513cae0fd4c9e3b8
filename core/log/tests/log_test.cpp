/*
 * Checks how filters are parsed and matched, what a capture records and how an error chain is laid
 * out. No sink is installed here, so events are observed through Capture alone and nothing depends
 * on the environment's filter.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "core/log/capture.h"
#include "core/log/filter.h"
#include "core/log/log.h"

namespace kelvo::log {
namespace {

TEST(FilterTest, DefaultKeepsRequestLogAtWarn) {
  auto f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::info, kCore));
  EXPECT_TRUE(f.enabled(Level::info, "kelvo_core::sessions"));
  EXPECT_FALSE(f.enabled(Level::debug, kCore));
  // Both directives match this target; the longer one wins, so info falls below its warn.
  EXPECT_FALSE(f.enabled(Level::info, kHttpRequest));
  EXPECT_TRUE(f.enabled(Level::warn, kHttpRequest));
}

TEST(FilterTest, MostSpecificDirectiveDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // The rows cover a bare level, a longer prefix placed before and after a bare level, nested
  // prefixes, and spaces with mixed case. The order of directives must not matter when their
  // prefixes differ in length.
  const Case cases[] = {
      {"debug", Level::debug, "kelvo_core::http::request", true},
      {"debug", Level::trace, "kelvo_core", false},
      {"warn,kelvo_core::git=debug", Level::debug, "kelvo_core::git", true},
      {"warn,kelvo_core::git=debug", Level::info, "kelvo_core::sessions", false},
      {"kelvo_core::git=debug,warn", Level::debug, "kelvo_core::git", true},
      {"kelvo_core=error,kelvo_core::sessions=trace", Level::trace, "kelvo_core::sessions", true},
      {"kelvo_core=error,kelvo_core::sessions=trace", Level::warn, "kelvo_core", false},
      {"kelvo_core::git=debug", Level::error, "kelvo_core", false},  // no bare level: others off
      {" INFO , kelvo_core=Trace ", Level::trace, "kelvo_core", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Stops the test here, since the next line dereferences the filter.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(FilterTest, AnyInvalidDirectiveRejectsTheWholeFilter) {
  // In turn: no directive at all, an unknown level, an unknown level after a valid directive, an
  // empty target, a space inside a target, and a second '='.
  for (const char* bad : {"", "  ", "verbose", "info,kelvo_core=loud", "info,=debug",
                          "info,kelvo core=debug", "kelvo_core=debug=x"}) {
    EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
  }
}

TEST(CaptureTest, RecordsEveryLevelWithFieldsAsText) {
  Capture logs;
  // A debug event, which the default filter would drop. The three fields go through the text,
  // signed integer and boolean forms of Value; the literal must stay text and not turn into a
  // boolean.
  debug("kelvo_core::test", "usage counter", {{"key", "made_up_key"}, {"n", 3}, {"ok", false}});
  info(kCore, "kelvo-core started", {{"port", std::uint16_t{4747}}, {"ratio", 0.5}});
  auto all = logs.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, Level::debug);
  EXPECT_EQ(all[0].field("key"), "made_up_key");
  EXPECT_EQ(all[0].field("n"), "3");
  EXPECT_EQ(all[0].field("ok"), "false");
  EXPECT_EQ(all[1].field("port"), "4747");
  EXPECT_EQ(all[1].field("ratio"), "0.5");
  // An absent field gives no value, as opposed to empty text.
  EXPECT_FALSE(all[1].field("missing"));
}

TEST(LongFormTest, OutermostFirstOneLinePerCause) {
  Error e("connection refused");
  // Each context call wraps what is already there, so the last one added comes out first.
  e.context("git fetch failed").context("cannot push");
  EXPECT_EQ(long_form(e), "cannot push\ngit fetch failed\nconnection refused");
  EXPECT_EQ(long_form(Error("alone")), "alone");
}

}  // namespace
}  // namespace kelvo::log
