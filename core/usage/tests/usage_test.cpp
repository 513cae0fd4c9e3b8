/*
 * Checks the usage counters against a database file in a temporary folder, made anew for each
 * fixture test. Days go in as fixed text or fixed milliseconds, so the results do not hang on the
 * clock, except where bump dates its own row. Most outcomes are read back from the table as sorted
 * "day key n" lines.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/serialize.hpp>

#include "core/log/capture.h"
#include "core/usage/usage.h"
#include "testing/support/temp_dir.h"

namespace kelvo::usage {
namespace {

using kelvo::testing::TempDir;

constexpr std::int64_t kDay = 86'400'000;

class UsageTest : public ::testing::Test {
 protected:
  UsageTest() : db_(db::Db::open(dir_ / "kelvo.db").value()) {}

  std::vector<std::string> rows() {
    auto conn = db_.lock();
    return conn
        ->query("SELECT day || ' ' || key || ' ' || n FROM usage_count ORDER BY day, key", {},
                [](const db::Row& r) { return r.text(0); })
        .value();
  }

  // Declared before db_, which is opened inside it: members are destroyed in reverse order, so the
  // database goes before its folder.
  TempDir dir_;
  db::Db db_;
};

TEST(DayOfTest, UtcDateOfAnInstant) {
  struct Case {
    std::int64_t ms;
    const char* day;
  };
  // The edges matter here: -1 must round down to the day before the epoch, and the first
  // millisecond of year 10000 must fall back although its day number is still convertible.
  for (auto c : {Case{0, "1970-01-01"}, Case{-1, "1969-12-31"}, Case{kDay - 1, "1970-01-01"},
                 Case{kDay, "1970-01-02"}, Case{1741564800000, "2025-03-10"},  // midnight UTC
                 Case{1741564799999, "2025-03-09"}, Case{951782400000, "2000-02-29"},
                 Case{253402300799999, "9999-12-31"}, Case{253402300800000, "1970-01-01"},  // year 10000
                 Case{INT64_MAX, "1970-01-01"}, Case{INT64_MIN, "1970-01-01"}}) {
    EXPECT_EQ(day_of(c.ms), c.day) << c.ms;
  }
}

TEST_F(UsageTest, BumpsCountPerDayAndKeyUpToTheCap) {
  ASSERT_TRUE(bump_on(db_, "2025-03-09", "card_created"));
  ASSERT_TRUE(bump_on(db_, "2025-03-09", "card_created"));
  ASSERT_TRUE(bump_on(db_, "2025-03-10", "card_created"));  // the next day starts anew
  {
    // The inner scope ends this connection's hold before bump_on takes its own.
    auto conn = db_.lock();
    // Starts the row at the cap: the next bump computes 10001, which must be stored as 10000.
    ASSERT_TRUE(conn->execute("INSERT INTO usage_count(day, key, n) VALUES ('2025-03-09', 'board_sync', 10000)"));
  }
  ASSERT_TRUE(bump_on(db_, "2025-03-09", "board_sync"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2025-03-09 board_sync 10000", "2025-03-09 card_created 2",
                                              "2025-03-10 card_created 1"}));
}

TEST_F(UsageTest, UnknownKeyIsRefusedAndOnlyLoggedByBump) {
  auto r = bump_on(db_, "2025-03-09", "made_up_key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown usage key made_up_key");
  // Has to exist before bump runs, since bump returns nothing and the log line is the only trace
  // of the refusal.
  log::Capture logs;
  bump(db_, "made_up_key");
  EXPECT_TRUE(rows().empty());
  auto lines = logs.with_message("usage counter");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].field("error"), "unknown usage key made_up_key");
  EXPECT_EQ(lines[0].field("key"), "made_up_key");
  bump(db_, "session_solo");
  // Just the number of rows is compared, because this row carries the real date.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(UsageTest, ConcurrentBumpsEachCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT leaves only this thread's lambda; the total below, 4 threads times 50
      // bumps, would then fall short of 200 as well.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(bump_on(db_, "2025-01-01", "team_chat"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows(), std::vector<std::string>{"2025-01-01 team_chat 200"});
}

TEST_F(UsageTest, PendingGroupsEarlierDaysAndNeverToday) {
  auto none = pending(db_, "2025-03-10");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Bumped out of day and key order, with one pair twice, so the order and the grouping must come
  // from pending itself.
  for (auto [day, key] : std::vector<std::pair<const char*, const char*>>{
           {"2025-03-10", "card_created"}, {"2025-03-08", "toml_edit"}, {"2025-03-08", "board_sync"},
           {"2025-03-09", "board_sync"}, {"2025-03-08", "board_sync"}}) {
    ASSERT_TRUE(bump_on(db_, day, key));
  }
  auto p = pending(db_, "2025-03-10");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].day, "2025-03-08");
  EXPECT_EQ(boost::json::serialize((*p)[0].counts), R"({"board_sync":2,"toml_edit":1})");
  EXPECT_EQ((*p)[1].day, "2025-03-09");
  EXPECT_EQ(boost::json::serialize((*p)[1].counts), R"({"board_sync":1})");

  ASSERT_TRUE(delete_day(db_, "2025-03-08"));
  EXPECT_EQ(pending(db_, "2025-03-10")->size(), 1u);
}

TEST_F(UsageTest, PruneKeepsTheLastSevenDays) {
  for (const char* day : {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-10"}) {
    ASSERT_TRUE(bump_on(db_, day, "team_created"));
  }
  // Noon on 2025-03-10: the cut-off day is 2025-03-03.
  ASSERT_TRUE(prune(db_, 1741564800000 + 12 * 3600 * 1000));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2025-03-03 team_created 1", "2025-03-10 team_created 1"}));
}

}  // namespace
}  // namespace kelvo::usage
