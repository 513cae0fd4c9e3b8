#include "core/adapters/version.h"

#include <chrono>
#include <vector>

#include "base/utf8.h"
#include "core/process/process.h"
#include "core/sessions/text/unicode.h"

namespace kelvo::adapters {
namespace {

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool space = sessions::is_white_space(next_char(text, pos));
    if (space && in_word) out.push_back(text.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace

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
  for (auto w : words(text)) {
    if (w.front() >= '0' && w.front() <= '9') return std::string(w);
  }
  return std::nullopt;
}

std::optional<std::string> claude_version(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  auto ws = words(output);
  return ws.empty() ? std::string() : std::string(ws.front());
}

}  // namespace kelvo::adapters
