#include "core/adapters/opencode_conversation.h"

#include <sqlite3.h>

#include <fstream>
#include <memory>

#include <re2/re2.h>

#include "core/adapters/common.h"

namespace kelvo::adapters::opencode {

namespace fs = std::filesystem;

namespace {

// How much of the end of the terminal log is searched for the goodbye: it
// is the last thing a run prints, and a later run killed before its own
// goodbye prints its screens after it.
constexpr std::uintmax_t kLogTail = 256 * 1024;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// What OpenCode's records say of the session's conversation: `readable`
// false when they could not be asked (no database, another layout).
struct Records {
  bool readable = false;
  std::optional<std::string> id;
};

Records from_records(const ConversationSearch& search) {
  if (!search.since_ms || search.data_folder.empty()) return {};
  const fs::path file = search.data_folder / "opencode.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  sqlite3* raw = nullptr;
  // Read-only: OpenCode's records are its own. (No URI: a folder name
  // holding '?' or '#' stays a name.)
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) return {};
  // OpenCode writing at that moment holds readers back only briefly.
  sqlite3_busy_timeout(db.get(), 500);
  // The folder as given and as the program sees it (getcwd resolves links).
  const std::string given = search.worktree.string();
  std::string resolved = fs::weakly_canonical(search.worktree, ec).string();
  if (ec) resolved = given;
  // A conversation's sub-agents have one of their own, with its parent set.
  constexpr std::string_view kSql =
      "SELECT id FROM session WHERE directory IN (?1, ?2) AND parent_id IS NULL AND time_archived IS NULL "
      "AND time_created >= ?3 ORDER BY time_updated DESC, time_created DESC LIMIT 1";
  sqlite3_stmt* stmt_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), kSql.data(), static_cast<int>(kSql.size()), &stmt_raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_raw);
    return {};
  }
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt(stmt_raw);
  sqlite3_bind_text(stmt.get(), 1, given.data(), static_cast<int>(given.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, resolved.data(), static_cast<int>(resolved.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 3, *search.since_ms);
  const int step = sqlite3_step(stmt.get());
  if (step == SQLITE_DONE) return {.readable = true};
  if (step != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) return {};
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  std::string id(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
  // An id that cannot go on the command line is one the program could not
  // take either: a new conversation.
  if (!plain_conversation_id(id)) return {.readable = true};
  return {.readable = true, .id = std::move(id)};
}

std::string log_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return {};
  const std::uintmax_t from = size > kLogTail ? size - kLogTail : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(static_cast<std::size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

std::optional<std::string> goodbye_conversation(std::string_view output) {
  // Printed on the terminal's own screen once OpenCode left its full
  // screen: the label, then the command in bold.
  static const RE2 goodbye(R"(Continue {1,4}(?:\x1b\[[0-9;]*m)*opencode -s ([A-Za-z0-9][A-Za-z0-9_-]{0,127}))");
  re2::StringPiece rest(output.data(), output.size());
  std::optional<std::string> last;
  std::string id;
  while (RE2::FindAndConsume(&rest, goodbye, &id)) last = id;
  return last;
}

fs::path data_folder(const EnvPairs& agent_env) {
  if (auto xdg = seen_env(agent_env, "XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "opencode";
  if (auto home = seen_env(agent_env, "HOME"); home && !home->empty()) return fs::path(*home) / ".local/share/opencode";
  return {};
}

std::optional<std::string> own_conversation(const ConversationSearch& search) {
  if (Records records = from_records(search); records.readable) return records.id;
  if (auto printed = goodbye_conversation(log_tail(search.terminal_log))) return printed;
  if (search.recorded && plain_conversation_id(*search.recorded)) return search.recorded;
  return std::nullopt;
}

}  // namespace kelvo::adapters::opencode
