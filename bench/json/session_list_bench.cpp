// Encoding and decoding the session list: every client refresh writes it,
// and the event stream writes one session per update.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api-types/session.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

std::vector<Session> sessions(int n) {
  std::vector<Session> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Session s;
    s.id = "01HZX3K4M5N6P7Q8R9S0T1" + std::to_string(1000 + i);
    s.project_id = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
    s.title = "Fix the \"login\" redirect loop on Safari #" + std::to_string(i);
    s.prompt = "When a user signs in from the marketing site the redirect\nloops back to /login. Find out why, "
               "fix it and add a test. Don't touch the payment flow.";
    s.agent = "claude-code";
    if (i % 2) s.model = "sonnet";
    s.branch = "kelvo/fix-login-redirect-" + std::to_string(i);
    s.base_ref = "main";
    s.worktree_path = "/Users/someone/Library/Application Support/kelvo/worktrees/fix-login-redirect-" +
                      std::to_string(i);
    s.status = static_cast<SessionStatus>(i % 8);
    s.ports = {41000, 41001, 41002, 41003};
    if (i % 5 == 0) s.last_error = "setup failed: exit status 1";
    s.unread = i % 3 == 0;
    s.processes = {{"p" + std::to_string(i), "agent", ProcessStatus::running, std::nullopt},
                   {"q" + std::to_string(i), "setup", ProcessStatus::exited, 0}};
    s.services = {
        {"web", "pnpm dev --port $KELVO_PORT", "http://localhost:41000", ServiceStatus::running, "w1", std::nullopt}};
    s.setup_status = SetupStatus::done;
    s.mode = SessionMode::chat;
    s.permission_mode = "acceptEdits";
    s.effort = "high";
    s.created_at = 1700000000000 + i;
    s.updated_at = 1700000005000 + i;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_EncodeSessionList(benchmark::State& state) {
  const auto list = sessions(1000);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    json::write(out, list);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSessionList)->Unit(benchmark::kMillisecond);

void BM_DecodeSessionList(benchmark::State& state) {
  const std::string text = json::to_string(sessions(1000));
  for (auto _ : state) {
    auto r = json::read<std::vector<Session>>(text);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSessionList)->Unit(benchmark::kMillisecond);

void BM_EncodeOneSession(benchmark::State& state) {
  const auto list = sessions(1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(out, list.front());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeOneSession);

}  // namespace
}  // namespace kelvo::types

BENCHMARK_MAIN();
