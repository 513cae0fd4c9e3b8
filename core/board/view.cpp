#include <type_traits>

#include <boost/json/value.hpp>

#include "core/board/board.h"
#include "core/configs/project_configs.h"
#include "core/events/event_bus.h"
#include "core/sessions/sessions.h"
#include "json/codec.h"

namespace kelvo::board {

namespace {
std::string auto_key(std::string_view project_id) { return "board_auto:" + std::string(project_id); }
}  // namespace

awaitable<Result<types::Board>> BoardService::board_frame(const std::string& project_id, const ProjectTeam& team) {
  types::Board out;
  out.project_id = project_id;
  auto link = peers_->board_link(project_id);
  if (!link) co_return std::move(link).error();
  out.link = std::move(*link);
  // The reading the caller looked up (and a read's sync used): one stat
  // of the file per board read.
  out.team_ready = !team.members().empty();
  out.auto_pickup = auto_pickup(project_id);
  if (!out.team_ready) {
    auto suggested = co_await peers_->suggested_roster(project_id);
    if (!suggested) co_return std::move(suggested).error();
    out.suggested = std::move(*suggested);
  }
  co_return out;
}

awaitable<Result<types::Board>> BoardService::board(std::string project_id) {
  auto team = co_await project_team(project_id);
  if (!team) co_return std::move(team).error();
  auto out = co_await board_frame(project_id, *team);
  if (!out) co_return out;
  // A teammate's state follows from the cards: both are read under one
  // hold of the database, or a read could show a teammate working on a card
  // it shows handed in, or free beside the card it just took.
  auto conn = core_->db().lock();
  if (!conn) co_return std::move(conn).error();
  auto mates = teammates(*conn, project_id);
  if (!mates) co_return std::move(mates).error();
  out->teammates = std::move(*mates);
  auto list = cards(*conn, project_id);
  if (!list) co_return std::move(list).error();
  out->cards = std::move(*list);
  co_return out;
}

awaitable<Result<std::string>> BoardService::board_text(std::string project_id) {
  auto team = co_await project_team(project_id);
  if (!team) co_return std::move(team).error();
  co_return co_await write_board(project_id, *team);
}

awaitable<Result<std::string>> BoardService::write_board(const std::string& project_id, const ProjectTeam& team) {
  auto frame = co_await board_frame(project_id, team);
  if (!frame) co_return std::move(frame).error();
  // Teammates and cards under one hold, as `board` reads them.
  auto conn = core_->db().lock();
  if (!conn) co_return std::move(conn).error();
  auto mates = teammates(*conn, project_id);
  if (!mates) co_return std::move(mates).error();
  frame->teammates = std::move(*mates);
  // The board is written member by member, as its record's writer does,
  // but the cards come straight from their query: on a board read after
  // every change, building a record per card only to write and drop it
  // cost more than reading them.
  std::string out;
  out.reserve(board_text_size_.load(std::memory_order_relaxed) + 4096);
  json::Writer w(out);
  const json::RecordMeta& meta = json::record_meta<types::Board>();
  const types::Board& board = *frame;
  Result<void> cards = ok();
  std::size_t i = 0;
  w.begin_object();
  boost::mp11::mp_for_each<json::public_members<types::Board>>([&](auto D) {
    using M = std::remove_cvref_t<decltype(board.*D.pointer)>;
    w.quoted_key(meta.fields[i++].quoted_key);
    if constexpr (std::is_same_v<M, std::vector<types::Card>>)
      cards = write_cards(w, *conn, project_id);
    else
      json::Codec<M>::write(w, board.*D.pointer);
  });
  w.end_object();
  if (!cards) co_return std::move(cards).error();
  board_text_size_.store(out.size(), std::memory_order_relaxed);
  co_return out;
}

awaitable<Result<std::string>> BoardService::read_board(std::string project_id, std::string owner) {
  // The project's row and kelvo.toml are looked up once, under the roster
  // lock, and serve the sync and then the view.
  auto lock = roster_lock(project_id);
  auto guard = co_await lock->lock();
  auto team = co_await project_team(project_id);
  if (!team) co_return std::move(team).error();
  auto synced = co_await sync_team(project_id, owner, *team);
  if (!synced) co_return std::move(synced).error();
  guard.unlock();
  // kelvo.toml changed the roster (edited by hand, say): a Ready card may
  // have someone to take it now, and nothing else would ask for a pass.
  if (*synced) peers_->dispatch_later(project_id);
  co_return co_await write_board(project_id, *team);
}

bool BoardService::auto_pickup(std::string_view project_id) {
  auto stored = core_->db().kv_get(auto_key(project_id));
  if (!stored || !*stored || !(*stored)->is_bool()) return true;
  return (*stored)->as_bool();
}

Result<void> BoardService::set_auto_pickup(std::string_view project_id, bool on) {
  auto stored = core_->db().kv_set(auto_key(project_id), boost::json::value(on));
  if (!stored) return std::move(stored).error();
  board_changed(project_id);
  return {};
}

}  // namespace kelvo::board
