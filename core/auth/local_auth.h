// LocalAuth: who may use the core's HTTP interface.
//
// - The master token: made anew at every start and written to `core.token`
//   in the data directory (exactly its 64 characters, mode 0600), read by
//   the desktop shell and the command line on the same machine. A token
//   from an earlier run stops working.
// - Device tokens: a browser exchanges a one-time login code for one. Only
//   their SHA-256 is stored (table `device_token`); they never expire.
// - One-time codes: in memory only, single use, 60 seconds.
// - The `Host` and `Origin` checks against the bound port (origins.h).
//
// After start-up only the code map changes; it has its own mutex, which is
// never held while the database is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/auth/principal.h"
#include "core/db/db.h"

namespace kelvo::auth {

class LocalAuth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kCodeLifetime{60};
  // The device name of tokens given to browsers.
  static constexpr std::string_view kBrowser = "browser";

  // Makes the master token and writes it to `token_file` (through
  // `paths::write_private`). Fails when the entropy source or the write
  // fails. `clock` times the one-time codes (the monotonic clock by default).
  static Result<std::shared_ptr<LocalAuth>> init(db::Db db, const std::filesystem::path& token_file,
                                                 Clock clock = {});

  // With a given master token (`init` makes one and writes it).
  LocalAuth(std::string master_token, db::Db db, Clock clock = {});

  // The port the listener is bound to; set once by start-up, right after
  // binding and before the object is shared. 0 until then.
  void set_port(std::uint16_t port) { port_ = port; }
  std::uint16_t port() const { return port_; }

  const std::string& master_token() const { return master_token_; }

  // The master token (compared in constant time) is `Principal::Local`; a
  // live device token is `Principal::Device`, and its `last_seen_at` is set
  // to now. Anything else, a database failure included, is nothing.
  std::optional<Principal> verify(std::string_view token) const;

  // A new one-time code, live for 60 seconds. Expired codes are purged here.
  Result<std::string> mint_otc();

  // Consumes `code` (whether live or not) and, when it was live, stores a
  // new device token named `device_name` and returns it: the only place the
  // token is ever seen in clear. Nothing for a code that is not live; an
  // error when the entropy source or the database fails.
  Result<std::optional<std::string>> redeem_otc(std::string_view code, std::string_view device_name);
  // Whether `code` could be redeemed now; consumes nothing.
  bool otc_live(std::string_view code) const;

  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;

 private:
  const std::string master_token_;
  const std::vector<std::string> extra_origins_;  // none are configured
  db::Db db_;
  Clock clock_;
  mutable std::mutex codes_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> codes_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::auth
