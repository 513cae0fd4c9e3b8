#include "core/adapters/version.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/process/process.h"

namespace kelvo::adapters {

namespace {

// The file a program path names, as far as telling it changed goes.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A probe's outcome: standard output, or none when it did not finish in
// time; shared by every caller that asked for the same file meanwhile.
using Outcome = std::shared_future<std::optional<std::string>>;

struct Probed {
  FileStamp stamp;
  Outcome outcome;
};

std::mutex probed_mu;
std::map<std::string, Probed> probed;  // guarded by probed_mu; by program path

}  // namespace

std::optional<std::string> version_output(const std::filesystem::path& program) {
  const std::optional<FileStamp> stamp = stamp_of(program);
  std::promise<std::optional<std::string>> mine;
  if (stamp) {
    std::unique_lock lock(probed_mu);
    if (auto found = probed.find(program.native()); found != probed.end() && found->second.stamp == *stamp) {
      Outcome known = found->second.outcome;
      lock.unlock();
      return known.get();
    }
    probed.insert_or_assign(program.native(), Probed{*stamp, mine.get_future().share()});
  }
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {"--version"};
  cmd.timeout = std::chrono::seconds(kVersionProbeSeconds);
  auto out = process::run_sync(cmd);
  if (!out && stamp) {
    std::lock_guard lock(probed_mu);
    if (auto found = probed.find(program.native()); found != probed.end() && found->second.stamp == *stamp) {
      probed.erase(found);
    }
  }
  std::optional<std::string> output;
  if (out && !out->timed_out) output = std::move(out->out);
  mine.set_value(output);
  return output;
}

std::optional<std::string> cli_version(std::string_view output) {
  std::string text = lossy_utf8(output);
  for (auto w : split_white_space(text)) {
    if (w.front() >= '0' && w.front() <= '9') return std::string(w);
  }
  return std::nullopt;
}

std::optional<std::string> claude_version(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  auto ws = split_white_space(output);
  return ws.empty() ? std::string() : std::string(ws.front());
}

}  // namespace kelvo::adapters
