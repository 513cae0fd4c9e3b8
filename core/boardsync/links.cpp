// A project's board link: reading it for the board and the sync, storing
// or removing it, and recording a failed sync.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "api-types/event.h"
#include "base/quoted.h"
#include "base/unicode.h"
#include "core/boardsync/board_sync.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "json/codec.h"

namespace kelvo::boardsync {

namespace {

// Dividing now_ms() by this gives a day number. take_auto_run stores the same quotient in
// runs_day, so both sides must divide alike or the daily count is read for the wrong day.
constexpr std::int64_t kDayMs = 86'400'000;

// The match is exact and case-sensitive. NULL or any other text reads as no chosen runner instead
// of failing the whole link.
std::optional<types::McpRunner> runner_of(const std::optional<std::string>& text) {
  if (text == "claude") return types::McpRunner::claude;
  if (text == "codex") return types::McpRunner::codex;
  return std::nullopt;
}

// The reverse of runner_of. A null result becomes an empty db::Value in set_board_link. Every
// runner except codex is written as "claude", so a new runner needs its own branch here and in
// runner_of.
const char* runner_text(const std::optional<types::McpRunner>& runner) {
  if (!runner) return nullptr;
  return *runner == types::McpRunner::codex ? "codex" : "claude";
}

}  // namespace

// Has three outcomes: an error, an empty optional when the project has no link, or the link. A
// column that can't be read fails the whole call, so callers don't see a half-filled link.
Result<std::optional<types::BoardLink>> BoardSync::board_link(std::string_view project_id) {
  const std::int64_t today = now_ms() / kDayMs;
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  return conn->query_row(
      "SELECT server, query, synced_at, last_error, ready_rule, auto_sync, mapping_json, last_summary, "
      "next_sync_at, runs_day, runs_today, runner FROM board_link WHERE project_id = ?1",
      {db::Value(project_id)}, [today](const db::Row& r) -> Result<types::BoardLink> {
        types::BoardLink link;
        auto server = r.text(0);
        if (!server) return std::move(server).error();
        auto query = r.text(1);
        if (!query) return std::move(query).error();
        auto synced = r.optional_int64(2);
        if (!synced) return std::move(synced).error();
        auto error = r.optional_text(3);
        if (!error) return std::move(error).error();
        auto rule = r.text(4);
        if (!rule) return std::move(rule).error();
        auto auto_sync = r.int64(5);
        if (!auto_sync) return std::move(auto_sync).error();
        auto mapping = r.text(6);
        if (!mapping) return std::move(mapping).error();
        auto summary = r.optional_text(7);
        if (!summary) return std::move(summary).error();
        auto next = r.optional_int64(8);
        if (!next) return std::move(next).error();
        auto runs_day = r.int64(9);
        if (!runs_day) return std::move(runs_day).error();
        auto runs_today = r.int64(10);
        if (!runs_today) return std::move(runs_today).error();
        auto runner = r.optional_text(11);
        if (!runner) return std::move(runner).error();
        link.server = std::move(*server);
        link.query = std::move(*query);
        link.ready_rule = std::move(*rule);
        link.auto_sync = *auto_sync != 0;
        link.mapping = types::stored_mapping(*mapping);
        link.synced_at = *synced;
        link.last_error = std::move(*error);
        link.last_summary = std::move(*summary);
        if (link.auto_sync) link.next_sync_at = *next;
        // The stored count belongs to runs_day. If that was 20000 with 7 runs and today is 20001,
        // the 7 is not copied. The clamp keeps a negative or oversized value from wrapping in the
        // cast.
        if (*runs_day == today) link.runs_today = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*runs_today, 0, UINT32_MAX));
        link.daily_limit = daily_limit();
        link.runner = runner_of(*runner);
        return link;
      });
}

// Checks the column words and the project before it writes, so a rejected request leaves the
// stored link as it was.
Result<void> BoardSync::set_board_link(std::string_view project_id, const types::SetBoardLink& request) {
  for (const auto& [status, column] : request.mapping.states) {
    if (column != "backlog" && column != "ready" && column != "done" && column != "skip")
      return Error::invalid("unknown column " + quoted_text(column));
  }
  const std::string mapping_json = json::to_string(request.mapping);
  auto project = core_->configs().project_row(project_id);
  if (!project) return std::move(project).error();

  // An empty name after trimming and cleaning means "remove the link". The cleaned text is also
  // what find_card compares with a card's source, so under another server name the earlier cards
  // no longer match.
  const std::string server = clean_text(trim_white_space(request.server), kServerCap);
  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    if (server.empty()) {
      auto removed = conn->execute("DELETE FROM board_link WHERE project_id = ?1", {db::Value(project_id)});
      if (!removed) return std::move(removed).error();
    } else {
      std::optional<std::int64_t> next;
      // Saving schedules the first automatic run one plain interval ahead, 300,000 ms by default.
      // Without auto_sync the column is stored as NULL.
      if (request.auto_sync) next = next_run_at(now_ms(), sync_every_ms(), 0);
      // The update leaves out synced_at, last_summary, items_hash, runs_day and runs_today, so
      // saving an existing link again does not refill the day's allowance.
      auto stored = conn->execute(
          "INSERT INTO board_link(project_id, server, query, ready_rule, auto_sync, mapping_json, runner, backoff, "
          "next_sync_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) "
          "ON CONFLICT(project_id) DO UPDATE SET server = excluded.server, query = excluded.query, "
          "ready_rule = excluded.ready_rule, auto_sync = excluded.auto_sync, mapping_json = excluded.mapping_json, "
          "runner = excluded.runner, last_error = NULL, backoff = 0, next_sync_at = excluded.next_sync_at",
          {db::Value(project_id), db::Value(server),
           db::Value(clean_text(trim_white_space(request.query), kQueryCap)),
           db::Value(trim_white_space(request.ready_rule)), db::Value(request.auto_sync), db::Value(mapping_json),
           runner_text(request.runner) ? db::Value(runner_text(request.runner)) : db::Value(), db::Value(next)});
      if (!stored) return std::move(stored).error();
    }
  }
  // Reached after a store or a removal, once the block above has let go of the connection.
  board_changed(project_id);
  return {};
}

// Best effort: a failed write is ignored and the board is still notified. The retry time is not
// touched here; run_claimed sets it. The next successful sync clears the text.
void BoardSync::board_sync_error(std::string_view project_id, std::string_view message) {
  if (auto conn = core_->db().lock()) {
    (void)conn->execute("UPDATE board_link SET last_error = ?1 WHERE project_id = ?2",
                        {db::Value(message), db::Value(project_id)});
  }
  board_changed(project_id);
}

}  // namespace kelvo::boardsync
