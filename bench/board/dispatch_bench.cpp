// One dispatch pass starting 10 Ready cards for 10 free teammates, beside
// the bare baseline of 10 session creations with the same requests made
// directly, in the same iteration so that the machine's load hits both
// alike. Setup stops at once (a file stands where the worktrees folder
// belongs), so both measure creation and nothing after it; the pass adds
// the dispatch lock, the roster and card reads, the agent lookup, the
// card's first prompt and the bookkeeping of each start. The reported time
// is the pass's, `bare_ms` the baseline's and `ratio` the one over the
// other; repetitions give its min, median and max.
//
//   build/bench/board/dispatch_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/paired.h"
#include "bench/support/session_world.h"
#include "core/board/board.h"
#include "core/lifecycle/creation.h"
#include "core/ports/ports.h"
#include "core/runtime/task.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr int kCards = 10;

struct World : bench::SessionWorld {
  World()
      : SessionWorld([](const fs::path& repo) {
          ::setenv("KELVO_CLAUDE_BIN", (fs::path(KELVO_TEST_FIXTURES) / "fake-agents" / "claude").c_str(), 1);
          ::unsetenv("KELVO_CODEX_BIN");
          std::ofstream(repo / "README.md") << "hello\n";
          std::ofstream toml(repo / "kelvo.toml");
          for (int i = 1; i <= kCards; ++i) {
            toml << "[[team.members]]\nid = \"dev" << i << "\"\nname = \"Dev " << i << "\"\nrole = \"developer\"\n";
          }
        }) {
    std::ofstream(data / "worktrees") << "no worktrees here";
    // Passes run only when the benchmark runs one.
    svc->board->set_peers(std::make_shared<board::StandInPeers>());
  }

  // Removes every session, card and comment again (setups may still be
  // finishing); the roster stays, all free.
  void forget() {
    std::vector<std::string> ids;
    {
      auto conn = db->lock();
      if (auto rows = conn->query("SELECT id FROM session", {}, [](const db::Row& r) { return r.text(0); })) {
        ids = std::move(*rows);
      }
    }
    for (const auto& id : ids) (void)ports::release(*db, id);
    auto conn = db->lock();
    // Cards and sessions name each other: untie them first.
    (void)conn->execute_batch(
        "UPDATE session SET card_id = NULL, teammate_id = NULL; DELETE FROM card_comment; DELETE FROM card; "
        "DELETE FROM session_event; DELETE FROM session;");
  }
};

// The session request the pass makes for a card, made directly.
types::CreateSession card_request(const std::string& project_id, const types::Card& card) {
  types::CreateSession req{.project_id = project_id,
                           .prompt = "Card #" + std::to_string(card.number) + ": " + card.title};
  req.title = "#" + std::to_string(card.number) + " " + card.title;
  req.agent = "claude-code";
  req.mode = "chat";
  return req;
}

void BM_DispatchTenCards(benchmark::State& state) {
  World w;
  board::BoardService& board = *w.svc->board;
  if (auto synced = runtime::block_on(w.rt, board.sync_roster(w.project.id, "")); !synced) {
    state.SkipWithError(synced.error().message().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  double pass_s = 0, bare_s = 0;
  for (auto _ : state) {
    for (int i = 1; i <= kCards; ++i) {
      auto made =
          board.create_card(w.project.id, {.title = "Fix bug " + std::to_string(i), .status = "ready"}, "you", "");
      if (!made) {
        state.SkipWithError(made.error().message().c_str());
        return;
      }
    }
    const auto t0 = Clock::now();
    auto pass = runtime::block_on(w.rt, board.dispatch(w.project.id));
    const auto t1 = Clock::now();
    auto cards = board.cards(w.project.id);
    if (!pass || !cards) {
      state.SkipWithError(!pass ? pass.error().message().c_str() : cards.error().message().c_str());
      return;
    }
    for (const auto& c : *cards) {
      if (c.status != "active") {
        auto mates = board.teammates(w.project.id);
        const std::string why = "a card was not started: " + c.status + " (" +
                                std::to_string(mates ? mates->size() : 0) + " teammates; comments " +
                                std::to_string(c.comments) + ")";
        state.SkipWithError(why.c_str());
        return;
      }
    }
    w.forget();
    const auto t2 = Clock::now();
    for (const auto& c : *cards) {
      auto s = runtime::block_on(w.rt, w.svc->creation->create(card_request(w.project.id, c), "", std::nullopt));
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
    }
    const auto t3 = Clock::now();
    w.forget();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    pass_s += t;
    bare_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(t);
  }
  bench::report_pair(state, pass_s, bare_s);
}
BENCHMARK(BM_DispatchTenCards)->Apply(bench::paired);

}  // namespace

BENCHMARK_MAIN();
