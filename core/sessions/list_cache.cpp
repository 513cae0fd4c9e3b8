#include "core/sessions/list_cache.h"

#include <malloc.h>

#include <algorithm>

#include "core/sessions/setup_status.h"

namespace kelvo::sessions {

namespace {

// A list of thousands is a megabyte and more of small strings.
constexpr std::size_t kLargeReading = 2000;

// The order of `rows` by their last update, newest first; rows updated at
// the same moment keep their order. A row is a kilobyte of strings: the
// list goes through indexes rather than moving the rows.
std::vector<std::uint32_t> newest_first(const PageVector<SessionRow>& rows) {
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return rows[a].session.updated_at > rows[b].session.updated_at;
  });
  return order;
}

}  // namespace

// Set only while `take_back` drops the cache's own reference: a deleter
// that runs within that drop, on the same thread, ran because the cache held
// the last reference, and hands the rows over rather than freeing them.
thread_local ListCache::Rows* t_taking_back = nullptr;

void ListCache::ReturnRows::operator()(Rows* rows) const {
  std::unique_ptr<Rows> owned(rows);
  if (t_taking_back) {
    t_taking_back->read = std::move(owned->read);
    t_taking_back->versions = std::move(owned->versions);
    return;
  }
  // Freed here: the pages of a list of thousands would stay resident
  // beside the next one.
  const bool large = owned->read.size() >= kLargeReading;
  owned.reset();
  if (large) ::malloc_trim(0);
}

ListCache::Rows ListCache::take_back(std::optional<Slot>& slot) {
  Rows rows;
  t_taking_back = &rows;
  slot.reset();
  t_taking_back = nullptr;
  return rows;
}

Result<std::shared_ptr<const ListCache::Rows>> ListCache::rows(db::Conn& conn, bool include_archived) {
  auto stamp = conn.change_stamp();
  std::optional<Slot>& slot = slots_[include_archived ? 1 : 0];
  if (stamp && slot && slot->stamp == *stamp) return slot->rows;

  // Read in the table's order and ordered here: SQLite would sort the
  // whole rows, and its sorter takes blocks of up to half a megabyte (or a
  // temporary file, past its cache's size) for a list of thousands.
  std::string sql(kSessionSelect);
  sql += " WHERE (?1 OR s.archived_at IS NULL)";
  const db::Params params{db::Value(std::int64_t{include_archived ? 1 : 0})};
  // The rows are read into one block sized by the last reading, or else by
  // a count, rather than into a vector grown step by step.
  std::size_t expected = 0;
  if (slot) {
    expected = slot->rows->size() + slot->rows->size() / 16 + 16;
  } else {
    auto count = conn.query_row(
        "SELECT count(*) FROM session s JOIN project p ON p.id = s.project_id WHERE (?1 OR s.archived_at IS NULL)",
        params, [](const db::Row& r) { return r.int64(0); });
    if (!count) return std::move(count).error();
    expected = static_cast<std::size_t>(std::max<std::int64_t>(count->value_or(0), 0));
  }
  // The rows read before go first, whoever still holds them: the cache
  // never holds a list of thousands twice. Nobody else holding them, the
  // new reading is made in them.
  Rows earlier;
  if (slot) earlier = take_back(slot);
  std::shared_ptr<Rows> read(new Rows, ReturnRows{});
  if (earlier.read.empty()) {
    read->read.reserve(expected);
    read->versions.reserve(expected);
  } else {
    read->read = std::move(earlier.read);
    read->versions = std::move(earlier.versions);
  }
  std::size_t n = 0;
  auto rows = conn.query(sql, params, [&](const db::Row& r) -> Result<bool> {
    if (n == read->read.size()) {
      // Grown by a sixteenth rather than doubled: each block is mapped
      // whole (`PageAllocator`).
      if (n == read->read.capacity()) read->read.reserve(n + n / 16 + 16);
      read->read.emplace_back();
      read->versions.push_back(0);
    }
    auto mapped = read_session_row(r, read->read[n]);
    if (!mapped) return std::move(mapped).error();
    // A new row always differs from the empty one it is read into.
    if (*mapped || read->versions[n] == 0) read->versions[n] = ++last_version_;
    ++n;
    return true;
  });
  if (!rows) return std::move(rows).error();
  read->read.erase(read->read.begin() + static_cast<std::ptrdiff_t>(n), read->read.end());
  read->versions.resize(n);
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
  auto stamp = conn.change_stamp();
  if (!stamp || codes_stamp_ != *stamp) {
    codes_.clear();
    codes_stamp_.reset();
    if (stamp) codes_stamp_ = *stamp;
  }
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(ids.size());
  // One read transaction for all lookups rather than one per statement.
  auto tx = conn.transaction();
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
