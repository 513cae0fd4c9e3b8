// The account service as far as the core needs it without the cloud
// account: its options, the credential store it would use, and the signed-in
// account read from the database. Signing in, refreshing and uploading are
// not part of this build; the refresh loop has nothing to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/db/db.h"
#include "core/paths/paths.h"

namespace kelvo::events {
class EventBus;
}

namespace kelvo::account {

// The account server used when KELVO_ACCOUNT_URL is not set.
inline constexpr const char* kDefaultServer = "https://account.kelvo.dev";

struct AccountOptions {
  std::string server_url;
  std::string device_kind;  // desktop, server or cli
  bool file_store = false;

  // KELVO_ACCOUNT_URL when set (as valid text), else the default server.
  static AccountOptions from_env(std::string device_kind);
};

// Where the account's refresh token would be kept: the system keychain, or
// the file account.secret in the data directory (with the options' switch
// or KELVO_KEYSTORE=file). Nothing is read or written in this build.
struct KeyStore {
  std::string account;  // "account:" followed by the host id
  std::filesystem::path data_dir;
  bool file_backed = false;

  static KeyStore make(std::string account, std::filesystem::path data_dir, bool file_store);
  std::filesystem::path file() const { return Paths(data_dir).account_secret(); }
};

// The signed-in account, when the singleton row exists.
struct Account {
  std::string user_id;
  std::string email;
  std::optional<std::string> display_name;
  std::string owner_ref;
};

class AccountService {
 public:
  // Reads the account's singleton row; fails with the database's error.
  static Result<std::shared_ptr<AccountService>> make(AccountOptions options, db::Db db, KeyStore store,
                                                      std::string host_id,
                                                      std::shared_ptr<events::EventBus> events);

  // Starts the periodic refresh; without a cloud client there is nothing to
  // refresh, so it returns at once.
  static void spawn_refresh_loop(const std::shared_ptr<AccountService>& self);

  const AccountOptions& options() const { return options_; }
  const KeyStore& store() const { return store_; }
  const std::optional<Account>& account() const { return account_; }
  bool signed_in() const { return account_.has_value(); }

 private:
  AccountService(AccountOptions options, db::Db db, KeyStore store, std::string host_id,
                 std::shared_ptr<events::EventBus> events, std::optional<Account> account)
      : options_(std::move(options)),
        db_(std::move(db)),
        store_(std::move(store)),
        host_id_(std::move(host_id)),
        events_(std::move(events)),
        account_(std::move(account)) {}

  AccountOptions options_;
  db::Db db_;
  KeyStore store_;
  std::string host_id_;
  std::shared_ptr<events::EventBus> events_;
  std::optional<Account> account_;
};

}  // namespace kelvo::account
