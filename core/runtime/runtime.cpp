#include "core/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace kelvo::runtime {

namespace {
// The io threads (and as many connection threads) a runtime starts unless
// told otherwise. Each thread that allocates keeps a cache of freed blocks
// of its own, tens of KiB once warm, and the core's io work is short steps
// (its blocking work has a pool of its own): past four, more threads add
// little but that memory. With one per core on eight cores, those caches
// grew by about 3 KB per live shell session from 10 sessions to 110.
constexpr unsigned kMostDefaultIoThreads = 4;

// Ties an io_context to the runtime that runs it, so that code holding only
// an executor finds its runtime (and so its blocking pool) without any
// process-wide registry. Set once, before the io threads start (so every
// later reader sees it), and destroyed with the io_context.
class Owner : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Owner(boost::asio::execution_context& ctx) : service(ctx) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options options)
      : io_threads(options.io_threads ? options.io_threads
                                      : std::clamp(std::thread::hardware_concurrency(), 1u, kMostDefaultIoThreads)),
        io(static_cast<int>(io_threads)),
        work(boost::asio::make_work_guard(io)),
        blocking(options.blocking),
        compute(options.compute) {
    for (unsigned i = 0; options.connection_contexts && i < io_threads; ++i) {
      auto& one = connections.emplace_back(1);
      one.work.emplace(boost::asio::make_work_guard(one.io));
    }
  }

  // A context run by one thread: the hint tells Asio no other thread runs
  // it, so it never wakes a second thread for a completion.
  struct Single {
    explicit Single(int hint) : io(hint) {}
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  };

  unsigned io_threads;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::deque<Single> connections;  // fixed once made (a deque never moves its elements)
  std::atomic<std::size_t> next_connection{0};
  BlockingPool blocking;
  BlockingPool compute;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  boost::asio::use_service<Owner>(impl_->io).runtime = this;
  for (auto& one : impl_->connections) boost::asio::use_service<Owner>(one.io).runtime = this;
  for (unsigned i = 0; i < impl_->io_threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
  for (auto& one : impl_->connections) {
    impl_->threads.emplace_back([io = &one.io] { io->run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::io() { return impl_->io; }
BlockingPool& Runtime::blocking() { return impl_->blocking; }
BlockingPool& Runtime::compute() { return impl_->compute; }
unsigned Runtime::io_threads() const { return impl_->io_threads; }

boost::asio::any_io_executor Runtime::connection_executor() {
  if (impl_->connections.empty()) return boost::asio::make_strand(impl_->io);
  const std::size_t turn = impl_->next_connection.fetch_add(1, std::memory_order_relaxed);
  return impl_->connections[turn % impl_->connections.size()].io.get_executor();
}

void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& one : impl_->connections) {
      one.work.reset();
      one.io.stop();
    }
    for (auto& t : impl_->threads) {
      // A task that shuts its own runtime down must not join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    impl_->blocking.shutdown();
    impl_->compute.shutdown();
  });
}

Runtime& Runtime::of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  Runtime* rt = boost::asio::has_service<Owner>(ctx) ? boost::asio::use_service<Owner>(ctx).runtime : nullptr;
  if (!rt) throw std::logic_error("this executor belongs to no runtime");
  return *rt;
}

}  // namespace kelvo::runtime
