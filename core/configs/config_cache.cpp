#include "core/configs/config_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/configs/trust/items.h"
#include "core/runtime/blocking_pool.h"
#include "core/runtime/task.h"

namespace kelvo::configs {

FileSeen seen_of(const std::string& file) {
  FileSeen seen;
  seen.stamp = stamp_of(file.c_str());
  if (!seen.stamp && errno != ENOENT) seen.error = errno;
  return seen;
}

namespace {

// What `std::filesystem::path(root) / "kelvo.toml"` gives (a separator
// unless `root` is empty or ends with one), composed as text: every listing
// and every rename asks, and a path costs several allocations.
std::string file_of(const std::string& root) {
  constexpr std::string_view kName = "kelvo.toml";
  std::string file;
  file.reserve(root.size() + 1 + kName.size());
  file += root;
  if (!file.empty() && file.back() != '/') file += '/';
  file += kName;
  return file;
}

std::int64_t wall_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

struct ConfigCache::State {
  struct Entry {
    FileSeen stamp;
    Loaded loaded;
    // The file was old enough when read for its next change to show in its
    // stamp; an unsettled reading is never taken as fresh.
    bool settled = false;
    // A background reading of this project runs (`current`).
    bool loading = false;
    std::list<std::string>::iterator place;
  };

  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> entries;  // guarded by mu
  std::list<std::string> order;                    // guarded by mu; used last first
  // Bumped by every drop: a reading started before a drop is not stored,
  // since the drop asked for the file as it is after it.
  std::uint64_t drops = 0;  // guarded by mu
  std::atomic<std::uint64_t> reads{0};

  // The entry of a fresh reading of `root` given its stamp now, else null.
  // Marks the entry used. Holds `mu`.
  Entry* fresh(const std::string& root, const FileSeen& now) {
    const auto it = entries.find(root);
    if (it == entries.end() || !it->second.settled || !(it->second.stamp == now)) return nullptr;
    order.splice(order.begin(), order, it->second.place);
    return &it->second;
  }

  // Reads and parses the file and stores the reading unless a drop came in
  // between. Never called with `mu` held.
  static Loaded read(const std::shared_ptr<State>& self, const std::string& root) {
    std::uint64_t drops_before = 0;
    {
      std::lock_guard lock(self->mu);
      drops_before = self->drops;
    }
    // The stamp is taken before the read: a change during the read then
    // shows as a different stamp next time.
    const FileSeen stamp = seen_of(file_of(root));
    const std::int64_t read_at = wall_seconds();
    auto reading = std::make_shared<Reading>();
    static_cast<config::LoadedRepo&>(*reading) = config::load_repo(root);
    reading->fingerprint = trust::fingerprint(reading->config);
    Loaded loaded = std::move(reading);
    self->reads.fetch_add(1, std::memory_order_relaxed);
    const bool settled = !stamp.stamp || read_at - stamp.stamp->mtime_sec > kRacyWindowSec;

    std::lock_guard lock(self->mu);
    auto it = self->entries.find(root);
    if (it != self->entries.end()) it->second.loading = false;
    if (self->drops != drops_before) return loaded;
    if (it == self->entries.end()) {
      self->order.push_front(root);
      it = self->entries.emplace(root, Entry{}).first;
      it->second.place = self->order.begin();
      while (self->entries.size() > self->capacity) {
        self->entries.erase(self->order.back());
        self->order.pop_back();
      }
    } else {
      self->order.splice(self->order.begin(), self->order, it->second.place);
    }
    it->second.stamp = stamp;
    it->second.loaded = loaded;
    it->second.settled = settled;
    return loaded;
  }
};

ConfigCache::ConfigCache(runtime::BlockingPool* pool, std::size_t capacity)
    : pool_(pool), state_(std::make_shared<State>(capacity)) {}

ConfigCache::~ConfigCache() = default;

ConfigCache::Loaded ConfigCache::get(const std::string& root) {
  const FileSeen now = seen_of(file_of(root));
  {
    std::lock_guard lock(state_->mu);
    if (const auto* entry = state_->fresh(root, now)) return entry->loaded;
  }
  return State::read(state_, root);
}

boost::asio::awaitable<ConfigCache::Loaded> ConfigCache::load(std::string root) {
  const FileSeen now = seen_of(file_of(root));
  {
    std::lock_guard lock(state_->mu);
    if (const auto* entry = state_->fresh(root, now)) co_return entry->loaded;
  }
  auto job = [state = state_, root = std::move(root)] { return State::read(state, root); };
  co_return co_await runtime::spawn_blocking(job);
}

ConfigCache::Loaded ConfigCache::current(const std::string& root) {
  const FileSeen now = seen_of(file_of(root));
  {
    std::lock_guard lock(state_->mu);
    if (const auto* entry = state_->fresh(root, now)) return entry->loaded;
    const auto it = state_->entries.find(root);
    if (it != state_->entries.end() && pool_) {
      if (!it->second.loading) {
        it->second.loading = true;
        pool_->submit([state = state_, root] { (void)State::read(state, root); });
      }
      return it->second.loaded;
    }
  }
  return State::read(state_, root);
}

ConfigCache::Loaded ConfigCache::peek(const std::string& root) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(root);
  return it == state_->entries.end() ? nullptr : it->second.loaded;
}

void ConfigCache::drop(const std::string& root) {
  std::lock_guard lock(state_->mu);
  ++state_->drops;
  const auto it = state_->entries.find(root);
  if (it == state_->entries.end()) return;
  state_->order.erase(it->second.place);
  state_->entries.erase(it);
}

std::uint64_t ConfigCache::reads() const { return state_->reads.load(std::memory_order_relaxed); }

std::size_t ConfigCache::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace kelvo::configs
