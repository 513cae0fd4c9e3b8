/*
 * Issues and checks the credentials of the HTTP interface. A browser login goes through mint_otc
 * and redeem_otc, and verify then finds the resulting token by its hash. Codes are timed by
 * clock_, while the database rows get their times from now_ms().
 */
#include "core/auth/local_auth.h"

#include "core/auth/device_tokens.h"
#include "core/auth/origins.h"
#include "core/auth/token.h"
#include "core/crypto/random.h"
#include "core/ids/ids.h"
#include "core/paths/paths.h"
#include "core/time/clock.h"

namespace kelvo::auth {

LocalAuth::LocalAuth(std::string master_token, db::Db db, Clock clock)
    : master_token_(std::move(master_token)), db_(std::move(db)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced here.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Result<std::shared_ptr<LocalAuth>> LocalAuth::init(db::Db db, const std::filesystem::path& token_file,
                                                   Clock clock) {
  auto token = crypto::random_token();
  if (!token) return std::move(token).error();
  // Written before the object exists: if this fails, no LocalAuth is made with a token that nobody
  // could read.
  auto written = paths::write_private(token_file, *token);
  if (!written) return std::move(written).error();
  return std::make_shared<LocalAuth>(std::move(*token), std::move(db), std::move(clock));
}

std::optional<Principal> LocalAuth::verify(std::string_view token) const {
  // Checked first, so the master token needs no database access.
  if (constant_time_equals(token, master_token_)) return Principal::local();
  // Any failure here is a refusal: a token whose use cannot be recorded
  // does not authenticate.
  auto id = touch_device_token(db_, token_hash(token), now_ms());
  if (!id || !*id) return std::nullopt;
  return Principal::device(std::move(**id));
}

Result<std::string> LocalAuth::mint_otc() {
  auto code = crypto::random_token();
  if (!code) return std::move(code).error();
  std::lock_guard lock(codes_mutex_);
  auto now = clock_();
  // A code minted at second 0 is live at 59 and gone at exactly 60, the same boundary as in
  // redeem_otc and otc_live.
  std::erase_if(codes_, [now](const auto& entry) { return entry.second <= now; });
  codes_[*code] = now + kCodeLifetime;
  return std::move(*code);
}

Result<std::optional<std::string>> LocalAuth::redeem_otc(std::string_view code, std::string_view device_name) {
  {
    std::lock_guard lock(codes_mutex_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::optional<std::string>();
    auto expiry = it->second;
    // Removed under the same lock as the lookup, so two simultaneous calls can't both redeem one
    // code. The expiry is copied first because erasing invalidates the iterator.
    codes_.erase(it);
    if (clock_() >= expiry) return std::optional<std::string>();
  }
  auto token = crypto::random_token();
  if (!token) return std::move(token).error();
  // The code is already spent here; after a failure the browser needs a new one.
  auto stored = insert_device_token(db_, new_id(), device_name, token_hash(*token), now_ms());
  if (!stored) return std::move(stored).error();
  return std::optional<std::string>(std::move(*token));
}

bool LocalAuth::otc_live(std::string_view code) const {
  std::lock_guard lock(codes_mutex_);
  auto it = codes_.find(code);
  return it != codes_.end() && clock_() < it->second;
}

bool LocalAuth::host_allowed(std::string_view host) const { return auth::host_allowed(host, port_); }

bool LocalAuth::origin_allowed(std::string_view origin) const {
  return auth::origin_allowed(origin, port_, extra_origins_);
}

}  // namespace kelvo::auth
