#include "core/sessions/list_cache.h"

#include <algorithm>

#include "base/prefault.h"
#include "core/sessions/setup_status.h"

namespace kelvo::sessions {

Result<std::shared_ptr<const ListCache::Rows>> ListCache::rows(db::Conn& conn, bool include_archived) {
  auto stamp = conn.change_stamp();
  std::optional<Slot>& slot = slots_[include_archived ? 1 : 0];
  if (stamp && slot && slot->stamp == *stamp) return slot->rows;

  std::string sql(kSessionSelect);
  sql += " WHERE (?1 OR s.archived_at IS NULL) ORDER BY s.updated_at DESC";
  const db::Params params{db::Value(std::int64_t{include_archived ? 1 : 0})};
  // Thousands of rows take megabytes: they go into one block made resident
  // at once rather than a vector grown (and faulted in) step by step, sized
  // by the last reading, or else by a count.
  std::size_t expected = 0;
  if (slot) {
    expected = slot->rows->rows.size() + slot->rows->rows.size() / 16 + 16;
  } else {
    auto count = conn.query_row(
        "SELECT count(*) FROM session s JOIN project p ON p.id = s.project_id WHERE (?1 OR s.archived_at IS NULL)",
        params, [](const db::Row& r) { return r.int64(0); });
    if (!count) return std::move(count).error();
    expected = static_cast<std::size_t>(std::max<std::int64_t>(count->value_or(0), 0));
  }
  // The rows read before go first: a list of thousands is never held
  // twice, whoever still holds them.
  slot.reset();
  auto read = std::make_shared<Rows>();
  read->rows.reserve(expected);
  prefault(read->rows.data(), expected * sizeof(SessionRow));
  // Each row is kept as it is mapped; `query` itself collects only flags.
  auto rows = conn.query(sql, params, [&](const db::Row& r) -> Result<bool> {
    auto row = session_from_row(r);
    if (!row) return std::move(row).error();
    read->rows.push_back(std::move(*row));
    return true;
  });
  if (!rows) return std::move(rows).error();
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
