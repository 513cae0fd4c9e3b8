// The companies endpoint as a pass-through, against the built kelvo-core and
// the fake account server:
//
// - BM_OrgsThroughCore: GET /api/v1/account/orgs with a cached access token
//   (one call to the account server per request), beside GET /v1/orgs sent
//   straight to the fake by the same client in the same iteration. Besides
//   the paired counters it reports the median of each side over the
//   repetition's iterations and their ratio (`median_ratio`): what the core
//   adds on top of the account server's own answer. Target: at most 2.
//
// Run: build/bench/account/account_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "bench/support/paired.h"
#include "e2e/support/core.h"
#include "e2e/support/fake_account.h"
#include "testing/support/temp_dir.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

const char* kScript = R"({
  "POST /o/token/": [{"body": {"access_token": "A", "refresh_token": "R", "expires_in": 3600}}],
  "POST /v1/devices/register": [{"body": {"id": "dev1"}}],
  "GET /v1/me": [{"body": {"id": "u1", "email": "u1@example.com"}}],
  "GET /v1/orgs": [{"body": {"orgs": [{"id": "01HZY3K6Q8W2R5T7V9X1Z3B5D7", "name": "Acme", "slug": "acme",
                                       "role": "owner", "plan": "team", "org_teams": true,
                                       "url": "http://x/org/acme/"}],
                             "new_url": "http://x/org/new/"}}]
})";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct World {
  kelvo::testing::TempDir tmp{"kelvo-bench"};
  FakeAccount fake{tmp / "fake", kScript};
  std::optional<Core> core;

  World() {
    core.emplace(tmp.path(), CoreOptions{{{"KELVO_ACCOUNT_URL", fake.url()}}, {}});
    Http api = core->http();
    auto started = api.post_empty("/api/v1/auth/login/browser");
    const std::string url(started.json().at("url").as_string());
    const auto at = url.find("&state=") + 7;
    auto page = api.get("/auth/callback?code=C&state=" + url.substr(at, url.find('&', at) - at));
    if (page.status != 200) throw std::runtime_error("sign-in failed: " + page.body);
  }
};

void BM_OrgsThroughCore(benchmark::State& state) {
  World w;
  Http through = w.core->http();
  Http direct(w.fake.port(), "A");
  // The first call caches nothing new (the sign-in's token is cached).
  if (through.get("/api/v1/account/orgs").status != 200) {
    state.SkipWithError("the companies call failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double core_s = 0, bare_s = 0;
  std::vector<double> core_ms, bare_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = through.get("/api/v1/account/orgs");
    const auto t1 = Clock::now();
    auto b = direct.get("/v1/orgs");
    const auto t2 = Clock::now();
    if (a.status != 200 || b.status != 200) {
      state.SkipWithError("a companies call failed");
      return;
    }
    const double t = std::chrono::duration<double>(t1 - t0).count();
    const double bare = std::chrono::duration<double>(t2 - t1).count();
    core_s += t;
    bare_s += bare;
    core_ms.push_back(t * 1e3);
    bare_ms.push_back(bare * 1e3);
    state.SetIterationTime(t);
  }
  bench::report_pair(state, core_s, bare_s);
  const double mc = median(core_ms), mb = median(bare_ms);
  state.counters["core_median_ms"] = benchmark::Counter(mc);
  state.counters["direct_median_ms"] = benchmark::Counter(mb);
  if (mb > 0) state.counters["median_ratio"] = benchmark::Counter(mc / mb);
}
BENCHMARK(BM_OrgsThroughCore)->Apply(bench::paired);

}  // namespace
}  // namespace kelvo::e2e

BENCHMARK_MAIN();
