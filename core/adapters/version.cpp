/*
 * Runs a program with "--version" and picks the version out of what it printed. The first caller
 * for a file stamp puts a future in the map, runs the program unlocked and fulfils the promise;
 * later callers with that stamp wait on the future. The two readers are pure text functions over
 * that output.
 */
#include "core/adapters/version.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/file_stamp.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "core/process/process.h"

namespace kelvo::adapters {

namespace {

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
  const std::optional<FileStamp> stamp = stamp_of(program.c_str());
  std::promise<std::optional<std::string>> mine;
  if (stamp) {
    std::unique_lock lock(probed_mu);
    if (auto found = probed.find(program.native()); found != probed.end() && found->second.stamp == *stamp) {
      // A copy, so the entry may be replaced or erased during the wait. Unlocking first matters: a
      // failed run needs the mutex to erase its entry before it fulfils the promise.
      Outcome known = found->second.outcome;
      lock.unlock();
      return known.get();
    }
    // Stored under the same lock as the lookup, so two callers cannot both miss and start a run.
    probed.insert_or_assign(program.native(), Probed{*stamp, mine.get_future().share()});
  }
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {"--version"};
  cmd.timeout = std::chrono::seconds(kVersionProbeSeconds);
  auto out = process::run_sync(cmd);
  if (!out && stamp) {
    std::lock_guard lock(probed_mu);
    // The stamp is compared again because a run for a newer file may have taken over the entry
    // meanwhile.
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
