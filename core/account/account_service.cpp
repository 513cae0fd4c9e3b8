#include "core/account/account_service.h"

#include "base/env.h"

namespace kelvo::account {

AccountOptions AccountOptions::from_env(std::string device_kind) {
  AccountOptions o;
  o.server_url = env_text("KELVO_ACCOUNT_URL").value_or(kDefaultServer);
  o.device_kind = std::move(device_kind);
  return o;
}

KeyStore KeyStore::make(std::string account, std::filesystem::path data_dir, bool file_store) {
  KeyStore k;
  k.account = std::move(account);
  k.data_dir = std::move(data_dir);
  k.file_backed = file_store || env_text("KELVO_KEYSTORE") == "file";
  return k;
}

Result<std::shared_ptr<AccountService>> AccountService::make(AccountOptions options, db::Db db, KeyStore store,
                                                             std::string host_id,
                                                             std::shared_ptr<events::EventBus> events) {
  std::optional<Account> account;
  {
    auto conn = db.lock();
    if (!conn) return std::move(conn).error();
    auto row = conn->query_row("SELECT user_id, email, display_name, owner_ref FROM account WHERE id = 1", {},
                               [](const db::Row& r) -> Result<Account> {
                                 Account a;
                                 auto user = r.text(0);
                                 if (!user) return std::move(user).error();
                                 auto email = r.text(1);
                                 if (!email) return std::move(email).error();
                                 auto name = r.optional_text(2);
                                 if (!name) return std::move(name).error();
                                 auto owner = r.text(3);
                                 if (!owner) return std::move(owner).error();
                                 return Account{std::move(*user), std::move(*email), std::move(*name),
                                                std::move(*owner)};
                               });
    if (!row) return std::move(row).error();
    account = std::move(*row);
  }
  return std::shared_ptr<AccountService>(new AccountService(std::move(options), std::move(db), std::move(store),
                                                           std::move(host_id), std::move(events),
                                                           std::move(account)));
}

void AccountService::spawn_refresh_loop(const std::shared_ptr<AccountService>&) {}

}  // namespace kelvo::account
