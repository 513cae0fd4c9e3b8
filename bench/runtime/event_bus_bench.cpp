// Event-bus throughput: one publisher, N subscribers each receiving on the
// runtime as the event socket does. Reported as events published per second.
//
// BM_PublishRecords: session records published into a bus without
// subscribers, one replay's worth (2,048) per iteration, each a different
// record of the same shape: the time a status change or rename spends in
// the bus, and `held_bytes_per_record`, what the full replay keeps on the
// heap per record once the published records themselves are gone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <future>
#include <vector>

#include "bench/support/sample_session.h"
#include "core/events/event_bus.h"
#include "core/runtime/task.h"

namespace {

using kelvo::runtime::awaitable;

void BM_PublishToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  constexpr int kBatch = 100000;
  kelvo::runtime::Runtime rt;
  std::uint64_t received = 0, lagged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kelvo::events::EventBus bus;
    std::atomic<std::uint64_t> got{0}, missed{0};
    std::vector<std::promise<void>> done(subscribers);
    std::vector<kelvo::events::Subscription> subs;
    for (int i = 0; i < subscribers; ++i) subs.push_back(bus.subscribe_since(std::nullopt));
    for (int i = 0; i < subscribers; ++i) {
      kelvo::runtime::spawn(rt, [&, i]() -> awaitable<void> {
        std::uint64_t seen = 0;
        while (seen < kBatch) {
          auto r = co_await subs[i].receiver.recv();
          if (auto* env = std::get_if<kelvo::events::SharedEnvelope>(&r)) {
            seen = (*env)->seq;
            got.fetch_add(1, std::memory_order_relaxed);
          } else if (auto* lag = std::get_if<kelvo::runtime::Lagged>(&r)) {
            seen += lag->missed;
            missed.fetch_add(lag->missed, std::memory_order_relaxed);
          } else {
            break;
          }
        }
        done[i].set_value();
      });
    }
    kelvo::types::Event event = kelvo::types::LogEvent{"info", "session 01J0000000000000000000000 updated"};
    state.ResumeTiming();
    for (int n = 0; n < kBatch; ++n) bus.publish(event);
    state.PauseTiming();
    for (auto& d : done) d.get_future().wait();
    received += got;
    lagged += missed;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["delivered_share"] =
      static_cast<double>(received) / static_cast<double>(received + lagged == 0 ? 1 : received + lagged);
}
BENCHMARK(BM_PublishToSubscribers)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishRecords(benchmark::State& state) {
  constexpr int kBatch = static_cast<int>(kelvo::events::EventBus::kReplayCapacity);
  // Whatever the first publication sets up for good is not booked to the
  // replay.
  kelvo::events::EventBus().publish(kelvo::types::SessionUpdatedEvent{kelvo::bench::sample_session(0)});
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t heap_before = mallinfo2().uordblks;
    std::vector<kelvo::types::Event> events;
    events.reserve(kBatch);
    for (int n = 0; n < kBatch; ++n) {
      events.emplace_back(kelvo::types::SessionUpdatedEvent{kelvo::bench::sample_session(n)});
    }
    auto bus = std::make_unique<kelvo::events::EventBus>();
    state.ResumeTiming();
    for (auto& event : events) bus->publish(std::move(event));
    state.PauseTiming();
    std::vector<kelvo::types::Event>().swap(events);
    held += static_cast<double>(mallinfo2().uordblks - heap_before);
    bus.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["held_bytes_per_record"] = held / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_PublishRecords)->Unit(benchmark::kMillisecond);

}  // namespace
