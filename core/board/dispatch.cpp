// Dispatch: Ready cards to free teammates, each in a new card session.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/adapters/registry.h"
#include "core/board/board.h"
#include "core/board/dispatch_rules.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/lifecycle/creation.h"
#include "core/log/log.h"
#include "core/runtime/task_group.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/settings/settings_service.h"
#include "core/teams/teams.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::board {

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions::board";

// The agent of a teammate's card session among `usable` (never empty): its
// own when usable, else its role's pick, else the first usable one.
std::string agent_for(const types::Teammate& mate, const std::vector<std::string>& usable) {
  if (mate.agent) {
    for (const auto& id : usable) {
      if (id == *mate.agent) return id;
    }
  }
  if (auto role = teams::role_template(mate.role)) {
    if (std::string picked = teams::pick_agent(*role, usable, {}); !picked.empty()) return picked;
  }
  return usable.front();
}

// The note on a card whose start failed.
std::string couldnt_start(const types::Teammate& mate, std::string_view error) {
  return mate.name + " couldn't start this card: " + std::string(error);
}

}  // namespace

void BoardService::dispatch_later(std::string project_id) {
  tasks_->spawn(
      [self = shared_from_this(), project_id = std::move(project_id)]() -> awaitable<void> {
        std::optional<Error> failed;
        try {
          if (auto done = co_await self->dispatch(project_id); !done) failed = std::move(done).error();
        } catch (const boost::system::system_error& e) {
          // A cancel of the group ends the pass; that is no failure.
          if (e.code() == boost::asio::error::operation_aborted) throw;
          failed = Error::internal(e.what());
        } catch (const std::exception& e) {
          failed = Error::internal(e.what());
        }
        if (failed) {
          log::warn(kTarget, "board dispatch failed", {{"project", project_id}, {"error", log::long_form(*failed)}});
        }
      },
      "board dispatch");
}

awaitable<Result<void>> BoardService::dispatch(std::string project_id) {
  auto held = co_await dispatch_lock_.lock();
  if (auto end = project_left(project_id)) co_return std::move(*end);
  // Never waiting for the roster's lock: passes of every project wait
  // behind this one, and a teammate's removal holds that lock while it
  // counts on passes going on.
  auto roster = co_await synced_teammates(project_id, false);
  if (!roster) {
    // The project may have gone while the roster was read.
    if (auto end = project_left(project_id)) co_return std::move(*end);
    co_return std::move(roster).error();
  }
  std::vector<types::Teammate> free;
  bool all_leads = true;
  for (const auto& mate : *roster) {
    if (mate.role != "lead") all_leads = false;
    if (!mate.card_id) free.push_back(mate);
  }
  auto listed = cards(project_id);
  if (!listed) co_return std::move(listed).error();

  for (const auto& card : *listed) {
    if (card.status != "ready") continue;
    auto chosen = choose_teammate(card, free, all_leads);
    if (!chosen) continue;
    // Each start waits on git: the project may be on its way out since.
    if (auto end = project_left(project_id)) co_return std::move(*end);
    const types::Teammate mate = free[*chosen];
    // Out for the rest of the pass, whether the start works or not.
    free.erase(free.begin() + static_cast<std::ptrdiff_t>(*chosen));
    auto started = co_await start_card(card, mate);
    if (started && !*started) {
      // The card left Ready, or the teammate the roster, while its session
      // was being made: nothing started, and a teammate still on the
      // roster is as free as before.
      if (teammate(mate.id)) free.insert(free.begin() + static_cast<std::ptrdiff_t>(*chosen), mate);
      continue;
    }
    if (!started) {
      // A start that failed because the project went meanwhile is no
      // failure of the card's: it stays as it was.
      if (auto end = project_left(project_id)) co_return std::move(*end);
      log::warn(kTarget, "couldn't start card", {{"card", card.id}, {"error", log::long_form(started.error())}});
      // The whole chain of causes: the owner sees why, not only what.
      auto back = back_to_backlog(card.id, couldnt_start(mate, started.error().message()), std::nullopt);
      if (!back) co_return std::move(back).error();
    }
    board_changed(project_id);
  }
  co_return ok();
}

awaitable<Result<bool>> BoardService::start_card(const types::Card& card, const types::Teammate& mate) {
  auto project = core_->configs().project_row(card.project_id);
  if (!project) co_return std::move(project).error();
  auto owner = card_owner(card.id);
  if (!owner) co_return std::move(owner).error();
  const config::RepoConfig trusted = co_await core_->configs().load_trusted(project->id, project->root_path);
  const std::vector<std::string> usable = teams::team_agents(adapters::registry(trusted.agents));
  if (usable.empty()) co_return Error::invalid("teammates need Claude Code or Codex installed");

  types::CreateSession request;
  request.project_id = card.project_id;
  request.prompt = first_prompt_of(card);
  request.title = "#" + std::to_string(card.number) + " " + card.title;
  request.agent = agent_for(mate, usable);
  if (mate.model && !mate.model->empty()) request.model = *mate.model;
  request.mode = "chat";
  // A mirrored ticket came from outside: its session never skips the
  // permission questions, whatever the user's default.
  if (card.source && settings_->settings().permission_mode == "bypassPermissions") {
    request.permission_mode = "acceptEdits";
  }
  // The card was read when the pass began, and making the session waits on
  // git: the owner may have finished or deleted it since. It becomes
  // active only while it is still Ready, in the same transaction that tags
  // the session; otherwise the session is archived before it is set up.
  const std::string mate_id = mate.id;
  const std::string card_id = card.id;
  std::optional<Result<bool>> tagged;
  auto claim = [this, &mate_id, &card_id, &card, &tagged](const std::string& session_id) {
    const std::int64_t now = now_ms();
    tagged = core_->store().tag_card_session(session_id, mate_id, card_id, now, [&](db::Conn& conn) -> Result<bool> {
      // The session's row is stored by now: a removal of the project that
      // began before this look holds it off, one that begins after it
      // finds the session among the project's live ones and archives it.
      if (core_->removals().hold_off(card.project_id, pass_again(card.project_id))) return false;
      auto moved = conn.execute(
          "UPDATE card SET status = 'active', assignee = ?1, session_id = ?2, blocked = NULL, updated_at = ?3 "
          "WHERE id = ?4 AND status = 'ready' AND archived_at IS NULL "
          // The pass read its roster before the session was made: the
          // teammate may have been removed since, and a card is never
          // given to one off the roster.
          "AND EXISTS (SELECT 1 FROM teammate WHERE id = ?1 AND removed_at IS NULL)",
          {db::Value(mate_id), db::Value(session_id), db::Value(now), db::Value(card_id)});
      if (!moved) return std::move(moved).error();
      return *moved == 1;
    });
    // A failure leaves the session as made, untagged; the start fails.
    return !*tagged || **tagged;
  };
  auto session = co_await creation_->create(std::move(request), std::move(*owner), std::nullopt, claim);
  if (!session) co_return std::move(session).error();
  if (!tagged) co_return Error::internal("the card session was not tagged");
  if (!*tagged) co_return std::move(*tagged).error();
  if (!**tagged) co_return false;

  usage::bump(core_->db(), "session_card");
  usage::bump(core_->db(), "card_started");
  auto noted = add_comment_kind(card.id, "kelvo", mate.name + " took this card.", "comment");
  if (!noted) co_return std::move(noted).error();
  peers_->push_external_later(card.id, "active", mate.name + " (" + mate.role_name + ") is working on this in Kelvo.");
  core_->publish(session->id);
  co_return true;
}

std::optional<Result<void>> BoardService::project_left(const std::string& project_id) {
  if (core_->removals().hold_off(project_id, pass_again(project_id))) return ok();
  auto listed = core_->configs().project_row(project_id);
  if (listed) return std::nullopt;
  if (listed.error().is_not_found()) return ok();
  return Result<void>(std::move(listed).error());
}

std::function<void()> BoardService::pass_again(std::string project_id) {
  return [board = weak_from_this(), project_id = std::move(project_id)] {
    if (auto b = board.lock()) b->peers_->dispatch_later(project_id);
  };
}

void BoardService::session_start_failed(std::string_view session_id, std::string_view error) {
  auto work = session_card(session_id);
  if (!work) return;
  const types::Card& card = work->card;
  // The setup is the last step of the card's start: its failure is the
  // start's, and the card goes back as dispatch sends back one that never
  // started. A card the owner moved meanwhile stays where it is.
  auto back = back_to_backlog(card.id, couldnt_start(work->teammate, error), session_id);
  if (!back || !*back) return;
  log::warn(kTarget, "couldn't start card", {{"card", card.id}, {"error", error}});
  board_changed(card.project_id);
  // The teammate is free for the next Ready card.
  peers_->dispatch_later(card.project_id);
}

Result<bool> BoardService::back_to_backlog(std::string_view card_id, std::string_view note,
                                           std::optional<std::string_view> active_on) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto tx = conn->transaction();
  if (!tx) return std::move(tx).error();
  const db::Value now(now_ms());
  auto moved = active_on ? conn->execute("UPDATE card SET status = 'backlog', blocked = NULL, updated_at = ?1 "
                                         "WHERE id = ?2 AND status = 'active' AND session_id = ?3 "
                                         "AND archived_at IS NULL",
                                         {now, db::Value(card_id), db::Value(*active_on)})
                         : conn->execute("UPDATE card SET status = 'backlog', updated_at = ?1 WHERE id = ?2",
                                         {now, db::Value(card_id)});
  if (!moved) return std::move(moved).error();
  if (*moved == 0) return false;
  auto noted = insert_comment(*conn, card_id, "kelvo", note, "comment");
  if (!noted) return std::move(noted).error();
  if (auto committed = tx->commit(); !committed) return std::move(committed).error();
  return true;
}

std::string BoardService::first_prompt_of(const types::Card& card) {
  auto comments = card_comments(card.id);
  std::vector<types::CardComment> kept = comments ? std::move(*comments) : std::vector<types::CardComment>{};
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& c : kept) {
    if (c.author == "you" || c.author == "kelvo" || names.contains(c.author)) continue;
    if (auto mate = teammate(c.author)) names.emplace(c.author, mate->name);
  }
  return card_prompt(card, kept, names);
}

}  // namespace kelvo::board
