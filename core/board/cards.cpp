/*
 * Reads and writes the board's cards and their comments in the database. Card and comment rows are
 * turned into types by readers that go by column index, so a column list and its reader must
 * change together. Methods that are handed a `db::Conn` run on the caller's lock and can join its
 * transaction; the others lock the database themselves and give the lock back on return. Reading
 * cards skips archived ones, while the owner lookups still find them. Undoing a remembered note
 * builds on these reads and also edits the teammate's knowledge.
 */
#include <utility>

#include "core/board/board.h"
#include "core/board/notes.h"
#include "core/db/db.h"
#include "core/db/record_row.h"
#include "core/ids/ids.h"
#include "core/sessions/errors.h"
#include "core/sessions/sessions.h"
#include "core/time/clock.h"

namespace kelvo::board {

namespace {

// The eighteen values of a card in the order of the record's members, as
// `card_from_row` reads them and `db::write_record_row` writes them.
constexpr std::string_view kCardColumns =
    "SELECT id, project_id, number, title, body, status, position, assignee, "
    "session_id, blocked, created_by, (SELECT COUNT(*) FROM card_comment WHERE card_id = card.id), "
    "created_at, updated_at, done_at, source, external_id, external_url FROM card ";
// Made once: the statement cache finds them by their text.
const std::string kCard = std::string(kCardColumns) + "WHERE id = ?1 AND archived_at IS NULL";
// A project's cards on the board, by position, then number.
const std::string kProjectCards =
    std::string(kCardColumns) + "WHERE project_id = ?1 AND archived_at IS NULL ORDER BY position, number";

// `undone_at IS NOT NULL` turns the time of the undo into 0 or 1, so the reader gets a flag and
// the time itself stays in the table.
constexpr std::string_view kCommentColumns =
    "SELECT id, card_id, author, text, kind, undone_at IS NOT NULL, created_at FROM card_comment ";

// Indexes 0 to 6 follow `kCommentColumns`. The first column that cannot be read ends the row with
// its error, so a half-filled comment is never returned.
Result<types::CardComment> comment_from_row(const db::Row& r) {
  types::CardComment c;
  auto id = r.text(0);
  if (!id) return std::move(id).error();
  c.id = std::move(*id);
  auto card = r.text(1);
  if (!card) return std::move(card).error();
  c.card_id = std::move(*card);
  auto author = r.text(2);
  if (!author) return std::move(author).error();
  c.author = std::move(*author);
  auto text = r.text(3);
  if (!text) return std::move(text).error();
  c.text = std::move(*text);
  auto kind = r.text(4);
  if (!kind) return std::move(kind).error();
  c.kind = std::move(*kind);
  auto undone = r.int64(5);
  if (!undone) return std::move(undone).error();
  c.undone = *undone != 0;
  auto at = r.int64(6);
  if (!at) return std::move(at).error();
  c.created_at = *at;
  return c;
}

// Whether the teammate is on a roster (not removed); a failed read counts
// as no.
bool on_roster(const db::Db& db, std::string_view teammate_id) {
  auto conn = db.lock();
  if (!conn) return false;
  auto row = conn->query_row("SELECT 1 FROM teammate WHERE id = ?1 AND removed_at IS NULL", {db::Value(teammate_id)},
                             [](const db::Row&) { return true; });
  // `*row` is the optional row, not the value in it: finding a row is already the yes, and no row
  // is the no.
  return row && *row;
}

// Columns 7 to 9 and 14 to 17 go through the optional readers, since a card may have no assignee,
// session, open question, finish time or outside source. A new column in the middle of
// `kCardColumns` shifts every index after it.
Result<types::Card> card_from_row(const db::Row& r) {
  types::Card c;
  auto id = r.text(0);
  if (!id) return std::move(id).error();
  c.id = std::move(*id);
  auto project = r.text(1);
  if (!project) return std::move(project).error();
  c.project_id = std::move(*project);
  auto number = r.int64(2);
  if (!number) return std::move(number).error();
  c.number = *number;
  auto title = r.text(3);
  if (!title) return std::move(title).error();
  c.title = std::move(*title);
  auto body = r.text(4);
  if (!body) return std::move(body).error();
  c.body = std::move(*body);
  auto status = r.text(5);
  if (!status) return std::move(status).error();
  c.status = std::move(*status);
  auto position = r.real(6);
  if (!position) return std::move(position).error();
  c.position = *position;
  auto assignee = r.optional_text(7);
  if (!assignee) return std::move(assignee).error();
  c.assignee = std::move(*assignee);
  auto session = r.optional_text(8);
  if (!session) return std::move(session).error();
  c.session_id = std::move(*session);
  auto blocked = r.optional_text(9);
  if (!blocked) return std::move(blocked).error();
  c.blocked = std::move(*blocked);
  auto created_by = r.text(10);
  if (!created_by) return std::move(created_by).error();
  c.created_by = std::move(*created_by);
  // The count takes in every comment of the card, undone notes and Kelvo's own included.
  auto comments = r.int64(11);
  if (!comments) return std::move(comments).error();
  c.comments = static_cast<std::uint32_t>(*comments);
  auto created_at = r.int64(12);
  if (!created_at) return std::move(created_at).error();
  c.created_at = *created_at;
  auto updated_at = r.int64(13);
  if (!updated_at) return std::move(updated_at).error();
  c.updated_at = *updated_at;
  auto done_at = r.optional_int64(14);
  if (!done_at) return std::move(done_at).error();
  c.done_at = *done_at;
  auto source = r.optional_text(15);
  if (!source) return std::move(source).error();
  c.source = std::move(*source);
  auto external_id = r.optional_text(16);
  if (!external_id) return std::move(external_id).error();
  c.external_id = std::move(*external_id);
  auto external_url = r.optional_text(17);
  if (!external_url) return std::move(external_url).error();
  c.external_url = std::move(*external_url);
  return c;
}

}  // namespace

Result<types::Card> BoardService::card(std::string_view card_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row(kCard, {db::Value(card_id)}, card_from_row);
  if (!row) return std::move(row).error();
  // The query worked but matched nothing: the id is unknown or the card is archived, and a caller
  // cannot tell which.
  if (!*row) return sessions::not_found("card");
  return std::move(**row);
}

Result<std::vector<types::Card>> BoardService::cards(std::string_view project_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  return cards(*conn, project_id);
}

// For callers that already hold the connection. An unknown project gives an empty list, not an
// error.
Result<std::vector<types::Card>> BoardService::cards(db::Conn& conn, std::string_view project_id) {
  return conn.query(kProjectCards, {db::Value(project_id)}, card_from_row);
}

// Writes each row to the JSON as it is read, with no vector of cards in between. It shares its
// query with `cards`, so both give the same cards in the same order.
Result<void> BoardService::write_cards(json::Writer& w, db::Conn& conn, std::string_view project_id) {
  w.begin_array();
  auto written = conn.for_each_row(kProjectCards, {db::Value(project_id)},
                                    [&w](const db::Row& r) { return db::write_record_row<types::Card>(w, r); });
  // The array is still open here, so after an error the writer's content is not complete JSON and
  // must not be sent as an answer.
  if (!written) return written;
  w.end_array();
  return ok();
}

// The position that puts a card last in its column: with cards at 1 and 2.5 it is 3.5, and in a
// column without cards it is 0 + 1 = 1. Nothing is reserved, so two calls before a write give the
// same number.
Result<double> BoardService::next_position(std::string_view project_id, std::string_view status) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row(
      "SELECT COALESCE(MAX(position), 0) + 1 FROM card WHERE project_id = ?1 AND status = ?2 AND archived_at IS NULL",
      {db::Value(project_id), db::Value(status)}, [](const db::Row& r) { return r.real(0); });
  if (!row) return std::move(row).error();
  return row->value_or(1.0);
}

// No check of `archived_at`, unlike `card`: an archived card still has its owner.
Result<std::string> BoardService::card_owner(std::string_view card_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row("SELECT owner_ref FROM card WHERE id = ?1", {db::Value(card_id)},
                             [](const db::Row& r) { return r.text(0); });
  if (!row) return std::move(row).error();
  if (!*row) return sessions::not_found("card");
  return std::move(**row);
}

Result<std::string> BoardService::project_owner(std::string_view project_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto row = conn->query_row("SELECT owner_ref FROM project WHERE id = ?1", {db::Value(project_id)},
                             [](const db::Row& r) { return r.text(0); });
  if (!row) return std::move(row).error();
  if (!*row) return sessions::not_found("project");
  return std::move(**row);
}

Result<std::vector<types::CardComment>> BoardService::card_comments(std::string_view card_id) {
  // Asked first so that an unknown or archived card is an error, not an empty list. It has given
  // its lock back before the next line takes one.
  auto loaded = card(card_id);
  if (!loaded) return std::move(loaded).error();
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  // `rowid` settles the order of comments stored in the same millisecond.
  return conn->query(std::string(kCommentColumns) + "WHERE card_id = ?1 ORDER BY created_at, rowid", {db::Value(card_id)},
                     comment_from_row);
}

// Works on the caller's connection so the comment can share a transaction: `back_to_backlog`
// commits the card's move and its note together, or neither.
Result<std::string> BoardService::insert_comment(db::Conn& conn, std::string_view card_id, std::string_view author,
                                                 std::string_view text, std::string_view kind) {
  std::string id = new_id();
  auto inserted = conn.execute(
      "INSERT INTO card_comment(id, card_id, author, text, kind, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {db::Value(id), db::Value(card_id), db::Value(author), db::Value(text), db::Value(kind),
       db::Value(now_ms())});
  if (!inserted) return std::move(inserted).error();
  return id;
}

// Does not look whether the card is archived; callers that care read the card first. The id
// returned lets `post_card_comment` find its own comment again.
Result<std::string> BoardService::add_comment_kind(std::string_view card_id, std::string_view author,
                                                   std::string_view text, std::string_view kind) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  auto id = insert_comment(*conn, card_id, author, text, kind);
  if (!id) return id;
  // Not one transaction with the insert: a failed touch loses nothing.
  auto touched =
      conn->execute("UPDATE card SET updated_at = ?1 WHERE id = ?2", {db::Value(now_ms()), db::Value(card_id)});
  if (!touched) return std::move(touched).error();
  return id;
}

Result<void> BoardService::comment_and_publish(std::string_view card_id, std::string_view text) {
  auto added = add_comment_kind(card_id, "kelvo", text, "comment");
  if (!added) return std::move(added).error();
  // Read for its project id, which the board's change notice needs.
  auto loaded = card(card_id);
  if (!loaded) return {};  // archived meanwhile: nobody shows it
  board_changed(loaded->project_id);
  return {};
}

// Takes a remembered note out of its author's knowledge, then marks the comment undone. The
// comment itself stays in the card's list.
Result<types::CardComment> BoardService::undo_memory(std::string_view card_id, std::string_view comment_id) {
  auto loaded = card(card_id);
  if (!loaded) return std::move(loaded).error();
  // Searches only this card's comments, so an id from another card is not found. Used twice: for
  // the checks, and at the end for the stored result.
  auto find = [&]() -> Result<types::CardComment> {
    auto comments = card_comments(card_id);
    if (!comments) return std::move(comments).error();
    for (auto& c : *comments)
      if (c.id == comment_id) return std::move(c);
    return sessions::not_found("comment");
  };
  auto comment = find();
  if (!comment) return comment;
  if (comment->kind != "memory") return Error::invalid("only a remembered note can be undone");
  // A second undo is a success that changes nothing, so repeating the call is harmless.
  if (comment->undone) return comment;

  // A removed teammate, or an author that is no teammate, keeps its notes.
  if (on_roster(core_->db(), comment->author)) {
    const std::string note = comment->text;
    auto edited = edit_knowledge(core_->db(), comment->author,
                                 [&](std::string_view knowledge) { return without_note_line(knowledge, note); });
    // Leaving before the mark keeps the comment not undone, so a later call tries the edit again.
    if (!edited) return std::move(edited).error();
  }

  {
    // The block ends the lock before `find` below takes its own.
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto marked = conn->execute("UPDATE card_comment SET undone_at = ?1 WHERE id = ?2",
                                {db::Value(now_ms()), db::Value(comment_id)});
    if (!marked) return std::move(marked).error();
  }
  board_changed(loaded->project_id);
  // Read again because `comment` was loaded before the update and still says it is not undone.
  return find();
}

}  // namespace kelvo::board
