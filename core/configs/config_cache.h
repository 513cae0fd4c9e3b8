// ConfigCache: each project's `kelvo.toml` as last read and parsed, kept
// with the stamp of the file it was read from, so that an unchanged file is
// never read or parsed again.
//
//   ConfigCache::Loaded cfg = cache.get(root);           // may read (blocking)
//   ConfigCache::Loaded cfg = co_await cache.load(root); // reads on the blocking pool
//   ConfigCache::Loaded cfg = cache.current(root);       // never waits for a read once seen
//
// Guarantees:
// - A reading is served again only while a `stat` of the file gives the
//   stamp it was read at (device, inode, size, modification time, or
//   "absent"). The stat comes before the read, so a file that changes
//   during a read is read again next time rather than missed.
// - A file modified within `kRacyWindow` of its reading may be changed once
//   more without any visible change of stamp (file times tick coarsely):
//   such a reading is never taken as fresh; `get`/`load` read again until
//   the file is old enough, `current` hands it out and reads again in the
//   background.
// - Readings are what `config::load_repo` gives, with the fingerprint of
//   their commands computed once per reading (every status change checks
//   the project's trust against it); the cache adds no failure. A value
//   handed out is immutable and stays valid however the cache changes later.
// - At most `capacity` projects are held; the one used longest ago goes
//   first.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the table and is never held while a file is read or parsed. Reads
// started by `load` run on the blocking pool of the calling task's runtime,
// those of `current` on the pool given at construction; both keep the table
// alive by themselves, so the cache may be destroyed while they run (their
// result is then dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/file_stamp.h"
#include "config/load_repo.h"

namespace kelvo::runtime {
class BlockingPool;
}

namespace kelvo::configs {

// What `stat` says of a file now: its stamp, or why there is none.
struct FileSeen {
  std::optional<FileStamp> stamp;  // none when it cannot be stat-ed
  int error = 0;                   // errno of a failed stat other than "no such file"

  bool operator==(const FileSeen&) const = default;
};

// What `stat` says of `file` now (follows symbolic links, as opening it does).
FileSeen seen_of(const std::string& file);

// One reading of a project's kelvo.toml.
struct Reading : config::LoadedRepo {
  // The fingerprint of the commands in it (`trust::fingerprint`); none when
  // it has none.
  std::optional<std::string> fingerprint;
};

class ConfigCache {
 public:
  using Loaded = std::shared_ptr<const Reading>;

  static constexpr std::size_t kDefaultCapacity = 256;
  // How long after its modification a file's stamp is trusted to show the
  // next change; comfortably above the tick of any file system's times.
  static constexpr std::int64_t kRacyWindowSec = 2;

  // Readings in the background (`current`) run on `pool`; without one they
  // are made in place.
  explicit ConfigCache(runtime::BlockingPool* pool = nullptr, std::size_t capacity = kDefaultCapacity);
  ~ConfigCache();

  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  // The configuration of the project at `root`: the cached reading when
  // the file's stamp still matches, otherwise a new reading made here on
  // the calling thread (it blocks: not for io threads).
  Loaded get(const std::string& root);

  // The same, with any reading made on the blocking pool of the task's
  // runtime; the task resumes on its own executor.
  boost::asio::awaitable<Loaded> load(std::string root);

  // For callers that cannot wait: one `stat`, and the cached reading when
  // it matches. When it does not, the last reading is handed out as it is
  // and a new one is started on the blocking pool (one at a time per
  // project). Only a project never read before (or with no pool to read
  // on) is read here, in place.
  Loaded current(const std::string& root);

  // The cached reading whatever the file holds now, or null; touches no
  // file.
  Loaded peek(const std::string& root) const;

  // Forgets the project's reading: the next call reads the file again.
  // For approvals and saves, after which the file as it is now must apply.
  void drop(const std::string& root);

  // How many times a file has been read and parsed (for tests).
  std::uint64_t reads() const;
  // Projects held now.
  std::size_t size() const;

 private:
  struct State;
  runtime::BlockingPool* pool_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::configs
