#include "core/adapters/version.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

struct Probed {
  FileStamp stamp;
  std::string output;
};

std::mutex probed_mu;
std::map<std::string, Probed> probed;  // guarded by probed_mu; by program path

}  // namespace

std::optional<std::string> version_output(const std::filesystem::path& program) {
  const std::optional<FileStamp> stamp = stamp_of(program);
  if (stamp) {
    std::lock_guard lock(probed_mu);
    if (auto found = probed.find(program.native()); found != probed.end() && found->second.stamp == *stamp) {
      return found->second.output;
    }
  }
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {"--version"};
  cmd.timeout = std::chrono::seconds(kVersionProbeSeconds);
  auto out = process::run_sync(cmd);
  if (!out || out->timed_out) return std::nullopt;
  if (stamp) {
    std::lock_guard lock(probed_mu);
    probed.insert_or_assign(program.native(), Probed{*stamp, out->out});
  }
  return std::move(out->out);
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
