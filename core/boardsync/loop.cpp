// The automatic sync loop and the pushes of card moves to the tracker.
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "api-types/board.h"
#include "base/unicode.h"
#include "core/board/board.h"
#include "core/boardsync/board_sync.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::boardsync {

namespace {

constexpr std::string_view kTarget = "kelvo_core::boardsync";
// Must equal the constant of the same name in links.cpp, because board_link compares its day
// number with the one written here.
constexpr std::int64_t kDayMs = 86'400'000;
// A push's comment may be long, but not unbounded.
constexpr std::size_t kCommentCap = 20'000;

}  // namespace

// ---- Loop -------------------------------------------------------------------------

void BoardSync::start_loop() {
  // The captured pointer shares ownership, so the object outlives the task. This needs a BoardSync
  // already owned by a shared_ptr.
  tasks_->spawn([self = shared_from_this()]() -> awaitable<void> { co_await self->loop(); }, "board sync loop");
}

// Has no normal exit: it ends when an exception leaves it, such as the cancellation rethrown
// below. Projects are synced one after another, so a long sync delays those behind it.
awaitable<void> BoardSync::loop() {
  // Read once, at the start. With the default interval of 300,000 ms the period is clamped to
  // 60,000 ms, so a due project may wait about a minute before it is noticed.
  const auto period = milliseconds(loop_period_ms(sync_every_ms()));
  for (;;) {
    // Sleeping first means nothing syncs right at startup. It stands outside the try, so an
    // exception from the sleep ends the loop.
    co_await runtime::sleep_for(period);
    for (const std::string& project_id : due_board_syncs()) {
      try {
        // Claimed before counting: a project whose sync already runs is
        // not charged a run it never gets.
        if (!claim(project_id)) {
          log::debug(kTarget, "board sync already running; not counted", {{"project", project_id}});
          continue;
        }
        // Scoped to this iteration, so the claim covers the bookkeeping as well as the run.
        Claim held{shared_from_this(), project_id};
        // The run is charged before it starts, so a sync that then fails still uses up one of the
        // day's runs.
        auto taken = take_auto_run(project_id);
        if (!taken) {
          log::info(kTarget, "board sync bookkeeping failed",
                    {{"project", project_id}, {"error", taken.error().message()}});
          continue;
        }
        if (!*taken) {
          log::info(kTarget, "daily limit of automatic board syncs reached", {{"project", project_id}});
          continue;
        }
        // Calls run_claimed because the claim is already held; run_board_sync would fail to claim
        // and return 0 without syncing. The true marks the run as automatic, which lets the
        // backoff grow.
        auto done = co_await run_claimed(project_id, true);
        if (!done)
          log::info(kTarget, "automatic board sync failed", {{"project", project_id}, {"error", done.error().message()}});
      } catch (const boost::system::system_error& e) {
        // Cancellation has to leave the loop. Other failures are logged, and the next project gets
        // its turn.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        log::info(kTarget, "automatic board sync failed", {{"project", project_id}, {"error", e.code().message()}});
      } catch (const std::exception& e) {
        log::info(kTarget, "automatic board sync failed", {{"project", project_id}, {"error", e.what()}});
      }
    }
  }
}

// A database error gives an empty list, so this wake does nothing and the next one asks again. A
// link with auto_sync on and no next_sync_at is due at once; archived projects are left out.
std::vector<std::string> BoardSync::due_board_syncs() {
  auto conn = core_->db().lock();
  if (!conn) return {};
  auto due = conn->query_skipping(
      "SELECT b.project_id FROM board_link b JOIN project p ON p.id = b.project_id "
      "WHERE b.auto_sync = 1 AND p.archived_at IS NULL AND (b.next_sync_at IS NULL OR b.next_sync_at <= ?1)",
      {db::Value(now_ms())}, [](const db::Row& r) { return r.text(0); });
  if (!due) return {};
  return std::move(*due);
}

// Returns true when a run was charged and false when the day's limit is used up. The count is read
// and written through one locked connection, so two callers can't both take the last run.
Result<bool> BoardSync::take_auto_run(std::string_view project_id) {
  const std::int64_t today = now_ms() / kDayMs;
  const std::uint32_t limit = daily_limit();
  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    struct Runs {
      std::int64_t day = 0, count = 0;
    };
    auto row = conn->query_row("SELECT runs_day, runs_today FROM board_link WHERE project_id = ?1",
                               {db::Value(project_id)}, [](const db::Row& r) -> Result<Runs> {
                                 auto day = r.int64(0);
                                 if (!day) return std::move(day).error();
                                 auto count = r.int64(1);
                                 if (!count) return std::move(count).error();
                                 return Runs{*day, *count};
                               });
    if (!row) return std::move(row).error();
    // The link may have been removed after due_board_syncs listed the project.
    if (!*row) return Error::internal("the board link is gone");
    // A count from another day starts again at 0. With runs_day 20000, runs_today 60 and today
    // 20001, the count is 0 and the row becomes 20001 with 1 run.
    const std::int64_t count = (*row)->day == today ? std::max<std::int64_t>((*row)->count, 0) : 0;
    // With a limit of 60, a count of 59 is granted and stored as 60, and the next call is refused.
    // A limit of 0 refuses every run.
    if (count < static_cast<std::int64_t>(limit)) {
      auto written = conn->execute("UPDATE board_link SET runs_day = ?1, runs_today = ?2 WHERE project_id = ?3",
                                   {db::Value(today), db::Value(count + 1), db::Value(project_id)});
      if (!written) return std::move(written).error();
      return true;
    }
    // Moves the next run to the start of the next day, so due_board_syncs stops returning the
    // project until then. For day 20000 that is 20001 × 86,400,000 = 1,728,086,400,000.
    auto written = conn->execute(
        "UPDATE board_link SET runs_day = ?1, runs_today = ?2, next_sync_at = ?3 WHERE project_id = ?4",
        {db::Value(today), db::Value(count), db::Value((today + 1) * kDayMs), db::Value(project_id)});
    if (!written) return std::move(written).error();
  }
  board_changed(project_id);
  return false;
}

// ---- Pushes ---------------------------------------------------------------------

void BoardSync::push_external_later(std::string card_id, std::string column, std::string comment) {
  // Cards without a source and an external id have no ticket to update, and push dereferences both
  // without checking. The task gets its own copy of the card, so later edits are not part of this
  // push.
  auto card = board_->card(card_id);
  if (!card || !card->source || !card->external_id) return;
  tasks_->spawn(
      [self = shared_from_this(), card = std::move(*card), column = std::move(column),
       comment = std::move(comment)]() -> awaitable<void> { co_await self->push(card, column, comment); },
      "board push");
}

// Takes its arguments by value so they stay alive in the coroutine while the agent runs. Runner
// and agent failures become a comment on the card; success leaves none.
awaitable<void> BoardSync::push(types::Card card_copy, std::string column, std::string comment) {
  const types::Card* card = &card_copy;
  const std::string& card_id = card->id;
  // The card's own source is used, not the link's server, so a card still goes to the tracker it
  // came from after the link has changed.
  const std::string source = clean_text(*card->source, kServerCap);
  auto project = core_->configs().project_row(card->project_id);
  if (!project) co_return;
  // A missing or unreadable link does not stop the push. It then has no preferred runner and uses
  // the default status texts.
  auto link = board_link(card->project_id);
  std::optional<types::BoardLink> linked = link ? std::move(*link) : std::nullopt;

  auto fail = [&](const Error& error) {
    (void)board_->comment_and_publish(card_id, "Couldn't update " + source + ": " + error.message());
  };
  auto runner = link_runner(linked ? linked->runner : std::nullopt);
  if (!runner) {
    fail(runner.error());
    co_return;
  }
  auto status = push_status(linked ? &linked->mapping.push : nullptr, column);
  // A column word with neither a mapping nor a default has nothing to tell the tracker, so the
  // push ends without a comment.
  if (!status) co_return;
  std::optional<std::string> url;
  if (card->external_url) url = clean_text(*card->external_url, kUrlCap);
  // Line feeds survive only in the comment; the id, the URL and the source are flattened to
  // single-line values.
  const std::string prompt = push_prompt(source, clean_text(*card->external_id, kIdCap), url, *status,
                                         clean_text(comment, kCommentCap, true));
  const std::filesystem::path root = project->root_path;
  auto done = co_await run_board_agent(root, *runner, source, prompt, limits_.push);
  if (!done) fail(done.error());
}

}  // namespace kelvo::boardsync
