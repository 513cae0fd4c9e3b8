#include "core/adapters/version.h"

#include <chrono>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/process/process.h"

namespace kelvo::adapters {

std::optional<std::string> version_output(const std::filesystem::path& program) {
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = {"--version"};
  cmd.timeout = std::chrono::seconds(kVersionProbeSeconds);
  auto out = process::run_sync(cmd);
  if (!out || out->timed_out) return std::nullopt;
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
