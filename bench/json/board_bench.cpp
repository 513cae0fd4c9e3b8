// Encoding a board of 500 cards and 12 teammates, which clients re-read
// after every board change, beside serialising the same board prebuilt as a
// generic JSON value (the bare baseline: no record walk, only the printer).
// Every iteration does the one and then the other, so the machine's load
// hits both alike: the reported time and rate are the record writer's,
// `bare_MBps` the baseline's rate and `ratio` the writer's rate over the
// baseline's.
//
//   build/bench/json/json_bench --benchmark_filter=Board
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api-types/board.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// Builds the same board on each call: the index alone decides which optional fields are set, so
// every run encodes identical data. Teammates come first because the cards borrow their ids.
Board board() {
  Board b;
  b.project_id = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
  for (int i = 0; i < 12; ++i) {
    Teammate t;
    t.id = "01HZX3K4M5N6P7Q8R9S0TM" + std::to_string(1000 + i);
    t.project_id = b.project_id;
    t.name = i == 0 ? "Ada" : "Teammate " + std::to_string(i);
    t.role = i == 0 ? "lead" : "developer";
    t.role_name = i == 0 ? "Lead" : "Developer";
    t.color = static_cast<std::uint8_t>(1 + i % 8);
    if (i % 3 == 0) t.avatar = "/api/v1/uploads/01HZX3K4M5N6P7Q8R9S0T1V2W4/face-" + std::to_string(i) + ".png";
    // The quotes here and the line breaks below must be escaped in JSON, so string escaping is
    // part of the work measured.
    t.strengths = "Careful with migrations; writes the test first and keeps the \"billing\" code tidy.";
    t.knowledge = "The API lives in server/api.\nRun `pnpm test` before submitting.\nThe owner prefers small PRs.";
    t.state = i % 4 == 0 ? "working" : "free";
    // Names a card made below: teammate 4 holds the id ending in TC1004, which is the card of
    // index 4.
    if (i % 4 == 0) t.card_id = "01HZX3K4M5N6P7Q8R9S0TC" + std::to_string(1000 + i);
    t.done = static_cast<std::uint32_t>(i * 3);
    t.created_at = 1700000000000 + i;
    b.teammates.push_back(std::move(t));
  }
  static const char* const kStatus[] = {"backlog", "ready", "active", "review", "done"};
  for (int i = 0; i < 500; ++i) {
    Card c;
    c.id = "01HZX3K4M5N6P7Q8R9S0TC" + std::to_string(1000 + i);
    c.project_id = b.project_id;
    c.number = i + 1;
    c.title = "Fix the \"login\" redirect loop on Safari #" + std::to_string(i);
    c.body = "When a user signs in from the marketing site the redirect\nloops back to /login. Find out why, fix it "
             "and add a test.\n\n- [ ] reproduce\n- [ ] fix\n";
    // Index 7 has remainder 2 and is active; the same remainder gives it a session below, as
    // remainder 4 gives a done card its done_at.
    c.status = kStatus[i % 5];
    // Odd indexes get a fraction and even ones a whole value, 1024.5 then 2049, so both kinds of
    // double are printed.
    c.position = i * 1024.5;
    // Only odd indexes are assigned, so the 250 assigned cards go to teammates 1, 3, 5, 7, 9 and
    // 11.
    if (i % 2) c.assignee = b.teammates[static_cast<std::size_t>(i % 12)].id;
    if (i % 5 == 2) c.session_id = "01HZX3K4M5N6P7Q8R9S0TS" + std::to_string(1000 + i);
    if (i % 17 == 0) c.blocked = "Should the fix also cover the mobile app?";
    c.created_by = i % 3 ? "you" : b.teammates[0].id;
    c.comments = static_cast<std::uint32_t>(i % 7);
    c.created_at = 1700000000000 + i;
    c.updated_at = 1700000500000 + i;
    if (i % 5 == 4) c.done_at = 1700000900000 + i;
    if (i % 10 == 0) {
      c.source = "linear";
      c.external_id = "ENG-" + std::to_string(100 + i);
      c.external_url = "https://linear.app/acme/issue/ENG-" + std::to_string(100 + i);
    }
    b.cards.push_back(std::move(c));
  }
  b.team_ready = true;
  b.auto_pickup = true;
  return b;
}

void BM_EncodeBoard(benchmark::State& state) {
  const Board b = board();
  // Converted once, outside the loop, so the baseline's time holds no conversion.
  const boost::json::value prebuilt = json::to_value(b);
  using Clock = std::chrono::steady_clock;
  std::string out;
  double record_s = 0, bare_s = 0;
  std::size_t bytes = 0, bare_bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Clearing keeps the string's capacity, so later passes append without growing it.
    out.clear();
    json::write(out, b);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    std::string bare = boost::json::serialize(prebuilt);
    benchmark::DoNotOptimize(bare.data());
    const auto t2 = Clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    record_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    bytes += out.size();
    bare_bytes += bare.size();
    // UseManualTime takes the iteration's time from here, so the baseline's part counts neither in
    // it nor towards the two seconds of MinTime; the run itself takes longer.
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (record_s > 0 && bare_s > 0) {
    // Each rate divides its own bytes by its own time, since the two outputs need not be equally
    // long. For example, 200 MB beside 100 MB, each in 0.5 s, gives a ratio of 2.
    const double rate = static_cast<double>(bytes) / record_s;
    const double bare_rate = static_cast<double>(bare_bytes) / bare_s;
    state.counters["bare_MBps"] = benchmark::Counter(bare_rate / 1e6);
    state.counters["ratio"] = benchmark::Counter(rate / bare_rate);
  }
}
BENCHMARK(BM_EncodeBoard)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2);

}  // namespace
}  // namespace kelvo::types
