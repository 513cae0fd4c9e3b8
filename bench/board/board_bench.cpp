// The whole board read a client makes after every `board_updated`: the
// roster sync from a 12-member [team] with photos, the board view (roster
// with live state, 100, 1,000 or 3,000 cards, the switch) and its JSON.
// Beside it, in the same iteration so that the machine's load hits both
// alike, the bare baseline: the same cards read and encoded alone. The
// reported time is the whole read's, `bare_ms` the baseline's and `ratio`
// the one over the other; repetitions give its min, median and max.
//
//   build/bench/board/board_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/support/paired.h"
#include "bench/support/session_world.h"
#include "core/board/board.h"
#include "core/runtime/task.h"
#include "json/codec.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr int kMembers = 12;

const char* const kRoles[] = {"lead", "developer", "backend", "frontend", "tester", "reviewer"};

std::string team_toml() {
  std::string t = "[team]\n";
  for (int i = 0; i < kMembers; ++i) {
    t += "[[team.members]]\nid = \"m" + std::to_string(i) + "\"\nname = \"Member " + std::to_string(i) +
         "\"\nrole = \"" + kRoles[i % 6] + "\"\nphoto = \".kelvo/team/m" + std::to_string(i) + ".png\"\n";
    if (i % 2) t += "strengths = \"careful with migrations and flaky tests\"\n";
  }
  return t;
}

struct World : bench::SessionWorld {
  explicit World(int cards)
      : SessionWorld([](const fs::path& repo) {
          std::ofstream(repo / "kelvo.toml") << team_toml();
          fs::create_directories(repo / ".kelvo/team");
          const std::string photo(16 * 1024, '\x5a');
          for (int i = 0; i < kMembers; ++i)
            std::ofstream(repo / ".kelvo/team" / ("m" + std::to_string(i) + ".png")) << photo;
        }) {
    auto& board = *svc->board;
    if (!runtime::block_on(rt, board.sync_roster(project.id, ""))) throw std::runtime_error("the roster sync failed");
    auto mates = board.teammates(project.id).value();
    static const char* const kStatus[] = {"backlog", "ready", "active", "review", "done"};
    auto conn = db->lock();
    for (int i = 0; i < cards; ++i) {
      const std::string id = "01BENCHCARD" + std::string(15 - std::to_string(i).size(), '0') + std::to_string(i);
      (void)conn->execute(
          "INSERT INTO card(id, owner_ref, project_id, number, title, body, status, position, assignee, "
          "created_by, created_at, updated_at) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'you', ?9, ?9)",
          {db::Value(id), db::Value(project.id), db::Value(i + 1),
           db::Value("Fix the \"login\" redirect loop on Safari #" + std::to_string(i)),
           db::Value(std::string("When a user signs in from the marketing site the redirect\nloops back to "
                                 "/login. Find out why, fix it and add a test.\n")),
           db::Value(kStatus[i % 5]), db::Value(static_cast<double>(i)),
           i % 2 ? db::Value(mates[static_cast<std::size_t>(i) % mates.size()].id) : db::Value(),
           db::Value(1700000000000 + i)});
    }
  }
};

void BM_BoardRead(benchmark::State& state) {
  const auto cards_wanted = static_cast<std::size_t>(state.range(0));
  World w(static_cast<int>(cards_wanted));
  auto& board = *w.svc->board;
  using Clock = std::chrono::steady_clock;
  double read_s = 0, bare_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto synced = runtime::block_on(w.rt, board.sync_roster(w.project.id, ""));
    auto view = runtime::block_on(w.rt, board.board(w.project.id));
    if (!synced || !view || view->cards.size() != cards_wanted || view->teammates.size() != kMembers) {
      state.SkipWithError("the board read failed or came back incomplete");
      return;
    }
    std::string out = json::to_string(*view);
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    auto cards = board.cards(w.project.id);
    std::string bare = json::to_string(cards.value());
    benchmark::DoNotOptimize(bare.data());
    const auto t2 = Clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    read_s += t;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, read_s, bare_s);
}
BENCHMARK(BM_BoardRead)->Apply(bench::paired)->Arg(100)->Arg(1000)->Arg(3000);

}  // namespace

BENCHMARK_MAIN();
