#include "core/auth/device_tokens.h"

namespace kelvo::auth {

Result<std::optional<std::string>> touch_device_token(const db::Db& db, std::string_view token_hash,
                                                      std::int64_t now_ms) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // Found and touched in one statement: this runs on every request a
  // browser makes. `token_hash` is unique, so at most one row comes back.
  return conn->query_row(
      "UPDATE device_token SET last_seen_at = ?1 WHERE token_hash = ?2 AND revoked_at IS NULL RETURNING id",
      {db::Value(now_ms), db::Value(token_hash)}, [](const db::Row& r) { return r.text(0); });
}

Result<void> insert_device_token(const db::Db& db, std::string_view id, std::string_view name,
                                 std::string_view token_hash, std::int64_t now_ms) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto inserted = conn->execute("INSERT INTO device_token(id, name, token_hash, created_at) VALUES (?1, ?2, ?3, ?4)",
                                {db::Value(id), db::Value(name), db::Value(token_hash), db::Value(now_ms)});
  if (!inserted) return std::move(inserted).error();
  return ok();
}

}  // namespace kelvo::auth
