// The `device_token` table: one row per token ever given to a browser,
// holding only the token's SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::auth {

// Under one database lock: the id of the row with `token_hash` that is not
// revoked, its `last_seen_at` set to `now_ms`; nothing when there is none.
Result<std::optional<std::string>> touch_device_token(const db::Db& db, std::string_view token_hash, std::int64_t now_ms);

// Stores a new row.
Result<void> insert_device_token(const db::Db& db, std::string_view id, std::string_view name, std::string_view token_hash,
                                 std::int64_t now_ms);

}  // namespace kelvo::auth
