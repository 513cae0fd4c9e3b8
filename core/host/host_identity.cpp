/*
 * Keeps one row in the host table as the installation's identity. A stored id is reused and only
 * its kind is overwritten; without a row, a new id is inserted with the current time.
 */
#include "core/host/host_identity.h"

#include "core/ids/ids.h"
#include "core/time/clock.h"
#include "json/record.h"

namespace kelvo::host {

Result<HostIdentity> HostIdentity::load_or_create(const db::Db& db, types::HostKind kind) {
  const std::string kind_text(json::enum_name(kind));
  // Held until return, so callers sharing this lock cannot both find the table empty and insert
  // two ids.
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto stored = conn->query_row("SELECT id FROM host LIMIT 1", {}, [](const db::Row& r) { return r.text(0); });
  if (!stored) return std::move(stored).error();
  // The Result tells whether the query ran, the optional inside it whether a row exists.
  if (*stored) {
    auto updated = conn->execute("UPDATE host SET host_kind = ?1", {db::Value(kind_text)});
    if (!updated) return std::move(updated).error();
    return HostIdentity{std::move(**stored), kind};
  }
  std::string id = new_id();
  const std::int64_t now = now_ms();
  auto inserted = conn->execute("INSERT INTO host(id, host_kind, created_at) VALUES (?1, ?2, ?3)",
                                {db::Value(id), db::Value(kind_text), db::Value(now)});
  if (!inserted) return std::move(inserted).error();
  return HostIdentity{std::move(id), kind};
}

}  // namespace kelvo::host
