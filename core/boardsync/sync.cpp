// Board discovery and the sync run: the agent lists the linked board's
// tickets as JSON, and they are mirrored into cards.
#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/board/board.h"
#include "core/boardsync/board_sync.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"
#include "json/extract.h"

namespace kelvo::boardsync {

namespace {

constexpr std::string_view kTarget = "kelvo_core::boardsync";
// Stored as the link's last error and also returned to the caller, so both show the same text.
constexpr std::string_view kNotTickets = "the board's reply wasn't a list of tickets";

// The card a ticket is mirrored on.
struct MirroredCard {
  std::string id;
  std::string title;
  std::string body;
  std::string status;
};

// Finds the card by project, server and ticket id. An empty optional means there is no such card.
// Archived cards don't match, so their tickets count as new. The connection is released on return,
// before the caller goes on to create or move a card.
Result<std::optional<MirroredCard>> find_card(db::Db& db, const std::string& project_id, const std::string& server,
                                              const std::string& external_id) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  return conn->query_row(
      "SELECT id, title, body, status FROM card WHERE project_id = ?1 AND source = ?2 AND external_id = ?3 "
      "AND archived_at IS NULL",
      {db::Value(project_id), db::Value(server), db::Value(external_id)},
      [](const db::Row& r) -> Result<MirroredCard> {
        auto id = r.text(0);
        if (!id) return std::move(id).error();
        auto title = r.text(1);
        if (!title) return std::move(title).error();
        auto body = r.text(2);
        if (!body) return std::move(body).error();
        auto status = r.text(3);
        if (!status) return std::move(status).error();
        return MirroredCard{std::move(*id), std::move(*title), std::move(*body), std::move(*status)};
      });
}

}  // namespace

// ---- Discovery ------------------------------------------------------------------

awaitable<Result<std::vector<types::ExternalBoard>>> BoardSync::discover(types::DiscoverBoards request) {
  auto project = core_->configs().project_row(request.project_id);
  if (!project) co_return std::move(project).error();
  const std::filesystem::path root = project->root_path;
  const std::string server = clean_text(request.server, kServerCap);

  // The runner is chosen in steps: the requested one if its program is found, then Claude Code if
  // it lists the server, then Codex if it does, then link_runner's choice. If Codex is requested
  // but not installed, and Claude Code lists the server, Claude Code is used.
  std::optional<types::McpRunner> runner;
  if (request.runner == types::McpRunner::claude && claude_program()) runner = types::McpRunner::claude;
  if (request.runner == types::McpRunner::codex && codex_program()) runner = types::McpRunner::codex;
  if (!runner && claude_program()) {
    auto listed = co_await claude_mcp_servers(root);
    // A listing that fails counts as not having the server, so the search moves on to the next
    // step. Names must match exactly.
    if (listed && std::any_of(listed->begin(), listed->end(), [&](const auto& s) { return s.name == server; }))
      runner = types::McpRunner::claude;
  }
  if (!runner && codex_program()) {
    auto listed = co_await codex_mcp_servers();
    if (listed && std::any_of(listed->begin(), listed->end(), [&](const auto& s) { return s.name == server; }))
      runner = types::McpRunner::codex;
  }
  if (!runner) {
    auto chosen = link_runner(std::nullopt);
    if (!chosen) co_return std::move(chosen).error();
    runner = *chosen;
  }

  const std::string prompt = discovery_prompt(server);
  auto answer = co_await run_board_agent(root, *runner, server, prompt, limits_.discovery);
  if (!answer) co_return std::move(answer).error();
  auto boards = read_boards(*answer);
  // An answer without a JSON array is an error.
  if (!boards) co_return Error::invalid(server + " didn't return a list of boards");
  co_return std::move(*boards);
}

// ---- Sync runs ----------------------------------------------------------------------

bool BoardSync::claim(const std::string& project_id) {
  // insert reports whether the id was new, so testing and marking are one step under the mutex. A
  // second caller gets false at once instead of waiting. The loop and requested syncs share this
  // set, which keeps a project to one sync at a time.
  std::lock_guard lock(syncing_mu_);
  return syncing_.insert(project_id).second;
}

void BoardSync::release(const std::string& project_id) {
  // The set doesn't record who made a claim, so only the holder may release it.
  std::lock_guard lock(syncing_mu_);
  syncing_.erase(project_id);
}

// Returns 0 as a success when a sync already runs, which looks the same as a sync that changed
// nothing. The id is taken by value because run_claimed keeps a reference to it across
// suspensions.
awaitable<Result<std::uint32_t>> BoardSync::run_board_sync(std::string project_id, bool automatic) {
  if (!claim(project_id)) co_return 0u;
  // Built only after claim succeeded; otherwise it could end the claim of the sync that is already
  // running.
  Claim held{shared_from_this(), project_id};
  co_return co_await run_claimed(project_id, automatic);
}

// The caller must hold the project's claim and keep project_id alive until this finishes. Trouble
// with the rescheduling below is ignored, so the caller gets the sync's own error.
awaitable<Result<std::uint32_t>> BoardSync::run_claimed(const std::string& project_id, bool automatic) {
  auto result = co_await sync_board_link(project_id, automatic);
  if (result) {
    usage::bump(core_->db(), "board_sync");
    co_return result;
  }
  // A failed sync is retried one (backed-off) interval later.
  if (auto conn = core_->db().lock()) {
    auto row = conn->query_row("SELECT backoff FROM board_link WHERE project_id = ?1", {db::Value(project_id)},
                               [](const db::Row& r) { return r.int64(0); });
    if (row && *row) {
      // The stored backoff is used but not raised, so failures don't lengthen the wait. With
      // backoff 2 and an interval of 300,000 ms the retry comes 1,200,000 ms from now.
      const std::int64_t next = next_run_at(now_ms(), sync_every_ms(), **row);
      (void)conn->execute(
          "UPDATE board_link SET next_sync_at = CASE WHEN auto_sync = 1 THEN ?1 ELSE NULL END WHERE project_id = ?2",
          {db::Value(next), db::Value(project_id)});
    }
  }
  co_return result;
}

// Asks the agent for the tickets, mirrors them one by one, then records the outcome on the link.
// No transaction spans the cards: an error halfway leaves the earlier ones changed, and the next
// sync finds them again by ticket id. Runner, agent and reply errors are also stored on the link;
// the others are only returned.
awaitable<Result<std::uint32_t>> BoardSync::sync_board_link(const std::string& project_id, bool automatic) {
  auto loaded = board_link(project_id);
  if (!loaded) co_return std::move(loaded).error();
  if (!*loaded) co_return Error::invalid("connect a board first");
  // The run works with this copy, so a mapping or server changed while the agent runs takes effect
  // at the next sync.
  const types::BoardLink link = std::move(**loaded);
  auto project = core_->configs().project_row(project_id);
  if (!project) co_return std::move(project).error();

  auto runner = link_runner(link.runner);
  if (!runner) {
    board_sync_error(project_id, runner.error().message());
    co_return std::move(runner).error();
  }
  const std::string prompt = listing_prompt(link.server, clean_text(link.query, kQueryCap), link.ready_rule);
  const std::filesystem::path root = project->root_path;
  auto answer = co_await run_board_agent(root, *runner, link.server, prompt, limits_.sync);
  if (!answer) {
    board_sync_error(project_id, answer.error().message());
    co_return std::move(answer).error();
  }
  auto found = kelvo::json::extract_array(*answer);
  // An empty array is a valid reply: no card changes, but the sync time and summary are still
  // written.
  if (!found || !found->is_array()) {
    board_sync_error(project_id, kNotTickets);
    co_return Error::invalid(std::string(kNotTickets));
  }
  const boost::json::array& elements = found->as_array();

  auto owner = board_->project_owner(project_id);
  if (!owner) co_return std::move(owner).error();
  const std::string owner_ref = std::move(*owner);

  SyncCounts counts;
  const bool has_rule = !link.ready_rule.empty();
  // The cap counts elements, not accepted tickets, so ignored ones use up places. Of 130 elements
  // the first 100 are mirrored, while sync_summary is given 130.
  const std::size_t n = std::min(elements.size(), kMaxTickets);
  for (std::size_t i = 0; i < n; ++i) {
    auto ticket = read_ticket(elements[i], link.mapping.states, has_rule);
    if (!ticket) continue;
    auto card = find_card(core_->db(), project_id, link.server, ticket->id);
    if (!card) co_return std::move(card).error();
    if (!*card) {
      // A ticket that is already done when first seen gets no card. Cards whose tickets are absent
      // from the list are not touched, since the loop visits only listed tickets.
      if (ticket->done) continue;
      types::CreateCard create;
      create.title = ticket->title;
      create.body = ticket->body;
      create.status = ticket->ready ? "ready" : "backlog";
      // Server and ticket id are the pair find_card searches for. They must be the same values
      // here, or the next sync would create a second card.
      board::CardMirror mirror{link.server, ticket->id, ticket->url};
      auto made = board_->create_card(project_id, create, "kelvo", owner_ref, mirror);
      if (!made) co_return std::move(made).error();
      ++counts.changed;
      ++counts.added;
      if (ticket->ready) ++counts.started;
      continue;
    }
    const MirroredCard& existing = **card;
    // An active card is not closed under whoever is working on it; a later sync can close it once
    // it has left that status. A card already done needs no closing.
    const bool close = ticket->done && existing.status != "active" && existing.status != "done";
    // Moves go one way, from backlog to ready. A ticket that stops being ready does not pull its
    // card back.
    if (ticket->ready && existing.status == "backlog") {
      types::UpdateCard move;
      move.status = "ready";
      auto moved = co_await board_->update_card(existing.id, std::move(move));
      if (!moved) co_return std::move(moved).error();
      ++counts.changed;
      ++counts.started;
    }
    // The tracker wins: a title or body edited on the card is overwritten. A different URL alone
    // does not cause a write; it is stored along with another change.
    if (ticket->title != existing.title || ticket->body != existing.body || close) {
      // The conditional picks which counter to raise, so a card that is closed and retitled counts
      // as closed, not as updated.
      ++(close ? counts.closed : counts.updated);
      const std::int64_t now = now_ms();
      // Taken after the co_await above and dropped at the end of this block, so the connection
      // isn't held across a suspension.
      auto conn = core_->db().lock();
      if (!conn) co_return std::move(conn).error();
      // COALESCE keeps the known URL when the ticket brings none. Status and done_at change only
      // when closing; otherwise they keep their values.
      auto written = conn->execute(
          "UPDATE card SET title = ?1, body = ?2, external_url = COALESCE(?3, external_url), "
          "status = CASE WHEN ?4 THEN 'done' ELSE status END, done_at = CASE WHEN ?4 THEN ?5 ELSE done_at END, "
          "updated_at = ?5 WHERE id = ?6",
          {db::Value(ticket->title), db::Value(ticket->body), db::Value(ticket->url), db::Value(close),
           db::Value(now), db::Value(existing.id)});
      if (!written) co_return std::move(written).error();
      // Counts changes, not cards. A backlog card whose ticket is ready and retitled adds 1 to
      // started, 1 to updated and 2 to changed.
      ++counts.changed;
    }
  }

  const std::string summary = sync_summary(counts, elements.size());
  const std::string hash = tickets_hash(elements);
  const std::int64_t now = now_ms();
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    struct Stored {
      std::optional<std::string> hash;
      std::int64_t backoff = 0;
    };
    // Reads the previous digest and backoff before the update below replaces them. If the link was
    // removed during the run, the result is empty, the backoff stays 0 and the update matches no
    // row.
    auto stored = conn->query_row("SELECT items_hash, backoff FROM board_link WHERE project_id = ?1",
                                  {db::Value(project_id)}, [](const db::Row& r) -> Result<Stored> {
                                    auto h = r.optional_text(0);
                                    if (!h) return std::move(h).error();
                                    auto b = r.int64(1);
                                    if (!b) return std::move(b).error();
                                    return Stored{std::move(*h), *b};
                                  });
    if (!stored) co_return std::move(stored).error();
    std::int64_t backoff = 0;
    // Only an automatic run that sees the same list again backs off; a changed list or a requested
    // sync resets to 0. At the default interval, repeated unchanged runs wait 10, 20, 40 and then
    // 60 minutes, where the cap of 12 intervals beats 5 × 16 = 80.
    if (automatic && *stored && (*stored)->hash == hash)
      backoff = std::min<std::int64_t>(std::max<std::int64_t>((*stored)->backoff, 0) + 1, 4);
    const std::int64_t next = next_run_at(now, sync_every_ms(), backoff);
    // auto_sync is read from the row, not from the copy loaded at the start, so switching it off
    // during the run leaves no next run scheduled.
    auto written = conn->execute(
        "UPDATE board_link SET synced_at = ?1, last_error = NULL, last_summary = ?2, items_hash = ?3, backoff = ?4, "
        "next_sync_at = CASE WHEN auto_sync = 1 THEN ?5 ELSE NULL END WHERE project_id = ?6",
        {db::Value(now), db::Value(summary), db::Value(hash), db::Value(backoff), db::Value(next),
         db::Value(project_id)});
    if (!written) co_return std::move(written).error();
  }
  board_changed(project_id);
  co_return counts.changed;
}

// Checks for a link first so the caller hears of a missing one at once. Later failures happen in
// the background task and reach the log, not the caller. The id is copied because the view may not
// outlive this call.
Result<void> BoardSync::sync_later(std::string_view project_id) {
  auto link = board_link(project_id);
  if (!link) return std::move(link).error();
  if (!*link) return Error::invalid("connect a board first");
  tasks_->spawn(
      [self = shared_from_this(), project_id = std::string(project_id)]() -> awaitable<void> {
        std::optional<Error> failed;
        try {
          auto done = co_await self->run_board_sync(project_id, false);
          if (!done) failed = std::move(done).error();
        } catch (const boost::system::system_error& e) {
          // Rethrown so that cancellation ends the task and isn't logged as a failed sync.
          if (e.code() == boost::asio::error::operation_aborted) throw;
          failed = Error::internal(e.code().message());
        } catch (const std::exception& e) {
          failed = Error::internal(e.what());
        }
        if (failed) log::warn(kTarget, "board sync failed", {{"project", project_id}, {"error", failed->message()}});
      },
      "board sync");
  return {};
}

}  // namespace kelvo::boardsync
