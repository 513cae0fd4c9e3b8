#include "core/auth/device_tokens.h"

namespace kelvo::auth {

Result<std::optional<std::string>> touch_device_token(const db::Db& db, std::string_view token_hash,
                                                      std::int64_t now_ms) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto id = conn->query_row("SELECT id FROM device_token WHERE token_hash = ?1 AND revoked_at IS NULL",
                            {db::Value(token_hash)}, [](const db::Row& r) { return r.text(0); });
  if (!id) return std::move(id).error();
  if (!*id) return std::optional<std::string>();
  auto touched = conn->execute("UPDATE device_token SET last_seen_at = ?1 WHERE id = ?2",
                               {db::Value(now_ms), db::Value(**id)});
  if (!touched) return std::move(touched).error();
  return std::optional<std::string>(std::move(**id));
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
