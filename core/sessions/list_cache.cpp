#include "core/sessions/list_cache.h"

#include <malloc.h>

#include <algorithm>

#include "core/sessions/setup_status.h"

namespace kelvo::sessions {

namespace {

// A list of thousands is a megabyte and more of small strings.
constexpr std::size_t kLargeReading = 2000;

// Past this many rows written since the last reading, reading them one by
// one costs more than reading all.
constexpr std::size_t kMostRowsAgain = 64;

// Whether the row at place `a` comes before the one at `b`: newest update
// first, and in the table's order at the same moment.
struct NewestFirst {
  const PageVector<PackedRow>& rows;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    const std::int64_t at_a = rows[a].updated_at();
    const std::int64_t at_b = rows[b].updated_at();
    return at_a != at_b ? at_a > at_b : a < b;
  }
};

// The order of `rows` by their last update, newest first; rows updated at
// the same moment keep their order. The list goes through indexes rather
// than moving the rows.
std::vector<std::uint32_t> newest_first(const PageVector<PackedRow>& rows) {
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), NewestFirst{rows});
  return order;
}

std::string list_query() {
  std::string sql(kSessionSelectWithRowid);
  sql += " WHERE (?1 OR s.archived_at IS NULL)";
  return sql;
}

std::string row_query() {
  std::string sql(kSessionSelectWithRowid);
  sql += " WHERE s.rowid = ?2 AND (?1 OR s.archived_at IS NULL)";
  return sql;
}

}  // namespace

thread_local ListCache::TakenBack* ListCache::taking_back_ = nullptr;

void ListCache::ReturnRows::operator()(Rows* rows) const {
  std::unique_ptr<Rows> owned(rows);
  if (taking_back_) {
    taking_back_->rows = std::move(*owned);
    taking_back_->whole = true;
    return;
  }
  // Freed here: the pages of a list of thousands would stay resident
  // beside the next one.
  const bool large = owned->read.size() >= kLargeReading;
  owned.reset();
  if (large) ::malloc_trim(0);
}

ListCache::TakenBack ListCache::take_back(std::optional<Slot>& slot) {
  TakenBack taken;
  taking_back_ = &taken;
  slot.reset();
  taking_back_ = nullptr;
  return taken;
}

ListCache::ListCache(const db::Db& db) {
  auto session = db.journal("session");
  auto project = db.journal("project");
  auto kv = db.journal("kv");
  if (session && project && kv) tables_ = Tables{*session, *project, *kv};
}

bool ListCache::read_again(db::Conn& conn, Rows& rows, const std::vector<db::RowWrite>& writes,
                           bool include_archived) {
  if (!tables_) return false;
  std::vector<std::int64_t> written;
  bool services = false;
  for (const db::RowWrite& w : writes) {
    if (w.table == tables_->kv) {
      services = true;
    } else if (w.table == tables_->session && w.op == db::RowOp::updated) {
      written.push_back(w.rowid);
    } else if (w.table == tables_->session || w.table == tables_->project) {
      // A row added or removed, or a project written: read everything.
      return false;
    }
    // Another reader's table (teammates, say) is no part of the list.
  }
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  if (written.size() > kMostRowsAgain) return false;

  // Where each written row is; one not listed (archived, or gone from the
  // list some other way) reads everything again.
  std::vector<std::uint32_t> places;
  places.reserve(written.size());
  for (const std::int64_t rowid : written) {
    auto at = rows.rowids_ascending ? std::lower_bound(rows.rowids.begin(), rows.rowids.end(), rowid)
                                    : std::find(rows.rowids.begin(), rows.rowids.end(), rowid);
    if (at == rows.rowids.end() || *at != rowid) return false;
    places.push_back(static_cast<std::uint32_t>(at - rows.rowids.begin()));
  }

  static const std::string sql = row_query();
  SessionRow unpacked;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const std::uint32_t place = places[i];
    bool overwritten = false;
    auto found = conn.query_row(
        sql, {db::Value(std::int64_t{include_archived ? 1 : 0}), db::Value(written[i])},
        [&](const db::Row& r) -> Result<bool> {
          auto mapped = read_session_row(r, unpacked);
          if (!mapped) return std::move(mapped).error();
          // Another session at the rowid of the one listed there: the
          // journal missed a move, and only a full reading tells the list.
          if (unpacked.session.id != rows.read[place].id()) return false;
          overwritten = rows.read[place].assign(unpacked);
          return true;
        });
    if (overwritten) rows.versions[place] = ++last_version_;
    // Gone from the list (archived, or its project's row gone), or another
    // session: its place empties, which only a full reading tells.
    if (!found || !*found || !**found) return false;
  }

  // The rows read again leave the order and come back at their new place.
  std::vector<bool> moved(rows.read.size(), false);
  for (const std::uint32_t place : places) moved[place] = true;
  rows.order.erase(std::remove_if(rows.order.begin(), rows.order.end(), [&](std::uint32_t p) { return moved[p]; }),
                   rows.order.end());
  const NewestFirst before{rows.read};
  for (const std::uint32_t place : places) {
    rows.order.insert(std::lower_bound(rows.order.begin(), rows.order.end(), place, before), place);
  }
  if (services) rows.services = read_all_session_services(conn);
  return true;
}

Result<std::shared_ptr<const ListCache::Rows>> ListCache::rows(db::Conn& conn, bool include_archived) {
  // One read transaction for the stamp and every read after it: the rows
  // are read from the very state the stamp names, and the database's
  // shared locks are taken once rather than once per statement.
  auto tx = conn.transaction();
  auto stamp = conn.change_stamp();
  std::optional<Slot>& slot = slots_[include_archived ? 1 : 0];
  if (stamp && slot && slot->stamp == *stamp) return slot->rows;

  std::optional<std::vector<db::RowWrite>> writes;
  if (stamp && slot) writes = conn.writes_between(slot->stamp, *stamp);
  const std::size_t last_count = slot ? slot->rows->size() : 0;
  // The rows read before go first, whoever still holds them: the cache
  // never holds a list of thousands twice. Nobody else holding them, the
  // new reading is made in them.
  TakenBack earlier;
  if (slot) earlier = take_back(slot);
  if (writes && earlier.whole && read_again(conn, earlier.rows, *writes, include_archived)) {
    std::shared_ptr<Rows> read(new Rows(std::move(earlier.rows)), ReturnRows{});
    slot = Slot{*stamp, read};
    return std::shared_ptr<const Rows>(std::move(read));
  }

  // Read in the table's order and ordered here: SQLite would sort the
  // whole rows, and its sorter takes blocks of up to half a megabyte (or a
  // temporary file, past its cache's size) for a list of thousands.
  static const std::string sql = list_query();
  const db::Params params{db::Value(std::int64_t{include_archived ? 1 : 0})};
  // The rows are read into one block sized by the last reading, or else by
  // a count, rather than into a vector grown step by step.
  std::size_t expected = 0;
  if (last_count > 0) {
    expected = last_count + last_count / 16 + 16;
  } else {
    auto count = conn.query_row(
        "SELECT count(*) FROM session s JOIN project p ON p.id = s.project_id WHERE (?1 OR s.archived_at IS NULL)",
        params, [](const db::Row& r) { return r.int64(0); });
    if (!count) return std::move(count).error();
    expected = static_cast<std::size_t>(std::max<std::int64_t>(count->value_or(0), 0));
  }
  std::shared_ptr<Rows> read(new Rows, ReturnRows{});
  if (earlier.rows.read.empty()) {
    read->read.reserve(expected);
    read->versions.reserve(expected);
    read->rowids.reserve(expected);
  } else {
    read->read = std::move(earlier.rows.read);
    read->versions = std::move(earlier.rows.versions);
    read->rowids = std::move(earlier.rows.rowids);
  }
  std::size_t n = 0;
  // Each row is read into the one before it, which keeps the room its
  // texts had, then packed.
  SessionRow unpacked;
  auto rows = conn.query(sql, params, [&](const db::Row& r) -> Result<bool> {
    if (n == read->read.size()) {
      // Grown by a sixteenth rather than doubled: each block is mapped
      // whole (`PageAllocator`).
      if (n == read->read.capacity()) read->read.reserve(n + n / 16 + 16);
      read->read.emplace_back();
      read->versions.push_back(0);
    }
    auto rowid = r.int64(kRowidColumn);
    if (!rowid) return std::move(rowid).error();
    auto mapped = read_session_row(r, unpacked);
    if (!mapped) return std::move(mapped).error();
    // A new row always differs from the empty one it is packed into.
    if (read->read[n].assign(unpacked) || read->versions[n] == 0) read->versions[n] = ++last_version_;
    if (n == read->rowids.size()) read->rowids.push_back(*rowid);
    read->rowids[n] = *rowid;
    ++n;
    return true;
  });
  if (!rows) return std::move(rows).error();
  read->read.erase(read->read.begin() + static_cast<std::ptrdiff_t>(n), read->read.end());
  read->versions.resize(n);
  read->rowids.resize(n);
  read->rowids_ascending = std::is_sorted(read->rowids.begin(), read->rowids.end());
  read->order = newest_first(read->read);
  read->services = read_all_session_services(conn);
  if (stamp) {
    slot = Slot{*stamp, read};
  } else {
    slot.reset();
  }
  return std::shared_ptr<const Rows>(std::move(read));
}

std::vector<std::optional<std::int64_t>> ListCache::setup_codes(db::Conn& conn,
                                                                const std::vector<std::string>& ids) {
  // One read transaction for the stamp and all lookups rather than one per
  // statement.
  auto tx = conn.transaction();
  auto stamp = conn.change_stamp();
  if (!stamp || codes_stamp_ != *stamp) {
    codes_.clear();
    codes_stamp_.reset();
    if (stamp) codes_stamp_ = *stamp;
  }
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (auto it = codes_.find(id); it != codes_.end()) {
      out.push_back(it->second);
      continue;
    }
    // A failed read counts as no code, and is tried again next time.
    auto code = latest_setup_code(conn, id);
    if (code && codes_stamp_) codes_.emplace(id, *code);
    out.push_back(code ? *code : std::nullopt);
  }
  if (tx) (void)tx->commit();
  return out;
}

}  // namespace kelvo::sessions
