#include "core/adapters/codex_conversation.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include "core/adapters/common.h"
#include "json/members.h"

namespace kelvo::adapters::codex {

namespace fs = std::filesystem;

namespace {

// The first line of a conversation file carries Codex's instructions,
// tens of kilobytes; more than this is no record of its own.
constexpr std::size_t kFirstLineMax = 4 * 1024 * 1024;

std::optional<int> number(const fs::path& name) {
  const std::string text = name.string();
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The numbered folders under `folder` ("2026", "12", "17"), each with its
// number.
std::vector<std::pair<int, fs::path>> numbered(const fs::path& folder) {
  std::vector<std::pair<int, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (auto n = number(it->path().filename())) out.emplace_back(*n, it->path());
  }
  return out;
}

// Whether the file `path` is a record of a conversation working in one of
// `folders`; its id when it is.
std::optional<std::string> conversation_in(const fs::path& path, const std::vector<std::string>& folders) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (line.empty() || line.size() > kFirstLineMax) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value first = boost::json::parse(line, ec);
  if (ec || !first.is_object()) return std::nullopt;
  const auto* type = json::text_member(&first.as_object(), "type");
  const auto* payload = first.as_object().if_contains("payload");
  if (!type || *type != "session_meta" || !payload || !payload->is_object()) return std::nullopt;
  const auto* id = json::text_member(&payload->as_object(), "id");
  const auto* cwd = json::text_member(&payload->as_object(), "cwd");
  if (!id || !cwd || !plain_conversation_id(*id)) return std::nullopt;
  if (std::find(folders.begin(), folders.end(), std::string_view(*cwd)) == folders.end()) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> from_records(const ConversationSearch& search) {
  if (!search.since_ms || search.sessions_folder.empty()) return std::nullopt;
  using namespace std::chrono;
  const sys_time<milliseconds> since{milliseconds(*search.since_ms)};
  // Codex names its day folders by the local date: a day's slack either way.
  const year_month_day first_day{floor<days>(since) - days(1)};
  const int first = static_cast<int>(first_day.year()) * 10000 + static_cast<int>(unsigned(first_day.month())) * 100 +
                    static_cast<int>(unsigned(first_day.day()));
  // The folder as given and as the program sees it (getcwd resolves links).
  std::error_code ec;
  std::vector<std::string> folders{search.worktree.string()};
  if (auto resolved = fs::weakly_canonical(search.worktree, ec); !ec) folders.push_back(resolved.string());

  std::optional<std::string> best;
  fs::file_time_type best_time{};
  for (const auto& [y, year] : numbered(search.sessions_folder)) {
    for (const auto& [m, month] : numbered(year)) {
      for (const auto& [d, day] : numbered(month)) {
        if (y * 10000 + m * 100 + d < first) continue;
        for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
          std::error_code time_ec;
          // The last write is when the conversation was last active.
          const auto written = fs::last_write_time(it->path(), time_ec);
          if (time_ec || (best && written <= best_time)) continue;
          if (file_clock::to_sys(written) < since) continue;
          if (auto id = conversation_in(it->path(), folders)) {
            best = std::move(id);
            best_time = written;
          }
        }
        ec.clear();
      }
    }
  }
  return best;
}

}  // namespace

fs::path sessions_folder(const EnvPairs& agent_env) {
  if (auto home = seen_env(agent_env, "CODEX_HOME"); home && !home->empty()) return fs::path(*home) / "sessions";
  if (auto home = seen_env(agent_env, "HOME"); home && !home->empty()) return fs::path(*home) / ".codex/sessions";
  return {};
}

std::optional<std::string> own_conversation(const ConversationSearch& search) {
  if (auto found = from_records(search)) return found;
  if (search.recorded && plain_conversation_id(*search.recorded)) return search.recorded;
  return std::nullopt;
}

}  // namespace kelvo::adapters::codex
