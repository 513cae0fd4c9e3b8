#include "core/runtime/runtime.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvo::runtime {

namespace {
std::mutex g_current_mutex;
std::vector<Runtime*> g_runtimes;  // creation order; the last is current
}  // namespace

struct Runtime::Impl {
  explicit Impl(Options options)
      : io_threads(options.io_threads ? options.io_threads
                                      : std::max(1u, std::thread::hardware_concurrency())),
        io(static_cast<int>(io_threads)),
        work(boost::asio::make_work_guard(io)),
        blocking(options.blocking) {}

  unsigned io_threads;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  BlockingPool blocking;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  for (unsigned i = 0; i < impl_->io_threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
  std::lock_guard lock(g_current_mutex);
  g_runtimes.push_back(this);
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(g_current_mutex);
    std::erase(g_runtimes, this);
  }
  shutdown();
}

boost::asio::io_context& Runtime::io() { return impl_->io; }
BlockingPool& Runtime::blocking() { return impl_->blocking; }
unsigned Runtime::io_threads() const { return impl_->io_threads; }

void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
      // A task that shuts its own runtime down must not join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    impl_->blocking.shutdown();
  });
}

Runtime* Runtime::current() {
  std::lock_guard lock(g_current_mutex);
  return g_runtimes.empty() ? nullptr : g_runtimes.back();
}

}  // namespace kelvo::runtime
