// AccountService: the core's sign-in to the cloud account. It owns the
// account-server client (`Cloud`), the secret store (`KeyStore`), and the
// account state: the signed-in account, the device id, the cached access
// token, the pending browser sign-ins, `login_pending` and `last_error`.
//
// What it does:
// - browser sign-in (authorization code with PKCE, client "kelvo-core"):
//   `start_browser_login` remembers a pending sign-in under a random state
//   for 600 s; `finish_browser_login` (the callback page) exchanges the
//   code, once per state;
// - device sign-in (client "kelvo-cli"): `start_device_login` asks for the
//   codes and polls the token endpoint in a task of the service's group;
// - `complete_sign_in`, shared by both: stores the refresh token, caches
//   the access token, registers the device, reads the account
//   (`GET {base}/v1/me`) and writes the `account` row; a failure after the
//   token was stored revokes it (best effort) and leaves a signed-out core,
//   with no secret, no row and no token in memory;
// - `access_token` (one refresh at a time), `cloud_request` (authenticated
//   `/v1/` calls), the companies and shared teams, the usage upload and the
//   account loop;
// - `status`, and `logout` (revocation, then `clear_local`).
//
// Restart: the row of the same account server (its base URL, trailing "/"
// removed) restores the signed-in account and the device id; a row of
// another server is ignored and logged at info level ("account server
// changed; previous sign-in ignored").
//
// Failure texts produced here: "not signed in", "account server returned no
// refresh token", "registering device: ...", "reading the account: ...",
// "device login failed: HTTP {}", "The sign-in code expired. Run `kelvo
// login` again.", "Sign-in was not completed: {code}", "Sign-in was
// cancelled ({error}).", "Missing sign-in parameters.", "This sign-in link
// is invalid or expired. Start again from Kelvo.", "usage upload failed:
// HTTP {}", "account server error (HTTP {})" and the account server's own
// problem titles and details.
//
// Threads and locks: any thread. The account state has one plain mutex
// (`mu_`), held only for short straight-line sections, never across a
// request, a database call, a secret-store call or a timer, and never with
// the database mutex. Token refreshes are serialised by `refresh_mu_`, an
// asynchronous lock held across the refresh request. Secret-store calls run
// on the blocking pool. Background tasks (the account loop, device polling,
// reaping the browser opener) belong to `tasks()`, cancelled at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "api-types/account.h"
#include "base/result.h"
#include "core/account/cloud.h"
#include "core/account/key_store.h"
#include "core/account/records.h"
#include "core/db/db.h"
#include "core/runtime/async_mutex.h"

namespace kelvo::events {
class EventBus;
}
namespace kelvo::runtime {
class Runtime;
class TaskGroup;
}  // namespace kelvo::runtime

namespace kelvo::account {

// The account server used when KELVO_ACCOUNT_URL is not set.
inline constexpr const char* kDefaultServer = "https://account.kelvo.dev";

struct AccountOptions {
  std::string server_url;
  std::string device_kind;  // desktop, server or cli
  bool file_store = false;

  // KELVO_ACCOUNT_URL when set (as valid text, the empty text included),
  // else the default server.
  static AccountOptions from_env(std::string device_kind);
};

// The signed-in account.
struct Account {
  std::string user_id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> plan;
  std::string owner_ref;  // "user:{id}"
};

// The device name sent at registration: KELVO_DEVICE_NAME, COMPUTERNAME or
// HOSTNAME (trimmed, not blank), else what `hostname` prints, else "Kelvo
// device"; at most 100 characters.
boost::asio::awaitable<std::string> device_name();

class AccountService : public std::enable_shared_from_this<AccountService> {
 public:
  static constexpr std::chrono::seconds kPendingLife{600};
  static constexpr std::chrono::seconds kLoopFirst{3};
  static constexpr std::chrono::seconds kLoopPeriod{21600};

  // Builds the client and reads row 1 of `account` (a failure there leaves
  // the core signed out). Without `rt` no background task can start (tests
  // of the state alone).
  static Result<std::shared_ptr<AccountService>> make(AccountOptions options, db::Db db, KeyStore store,
                                                      std::string host_id,
                                                      std::shared_ptr<events::EventBus> events,
                                                      runtime::Runtime* rt = nullptr);
  ~AccountService();

  // Starts the account loop: the usage upload 3 s after start, then 6 h
  // after each pass ended.
  static void spawn_refresh_loop(const std::shared_ptr<AccountService>& self);

  // The group of the service's background tasks; null without a runtime.
  runtime::TaskGroup* tasks() const { return tasks_.get(); }

  const AccountOptions& options() const { return options_; }
  const KeyStore& key_store() const { return store_; }
  const Cloud& cloud() const { return cloud_; }
  std::optional<Account> account() const;
  bool signed_in() const { return account().has_value(); }

  // The sign-in status; memory only.
  types::AuthStatus status() const;
  // Publishes `auth_changed` with the current `signed_in`.
  void publish_auth_changed() const;

  // --- state (blocking: secret store, database) ---
  Result<void> store(const std::string& client_id, const std::string& refresh_token) const;
  // The stored secret; nothing for any failure or damaged text.
  std::optional<StoredSecret> stored() const;
  Result<void> persist(const Account& account, const std::optional<std::string>& device_id) const;
  Result<void> clear_local();
  void remember_access(const TokenResponse& token);
  void set_error(const Error& error);

  // --- sign-in ---
  // The authorization URL of a new browser sign-in whose redirect is the
  // core's callback on `port`.
  Result<std::string> start_browser_login(std::uint16_t port);
  // The callback's work; success means signed in.
  boost::asio::awaitable<Result<void>> finish_browser_login(std::optional<std::string> code,
                                                            std::optional<std::string> state,
                                                            std::optional<std::string> error);
  boost::asio::awaitable<Result<void>> complete_sign_in(TokenResponse token, std::string client_id);
  // Starts a device sign-in; its polling goes on in a task of the group.
  boost::asio::awaitable<Result<types::DeviceLogin>> start_device_login();
  // Starts `xdg-open url`; false when it cannot be started. The program is
  // reaped by a task, never waited for here.
  boost::asio::awaitable<bool> open_in_browser(std::string url);

  // --- tokens and calls ---
  boost::asio::awaitable<Result<std::string>> access_token();
  // An authenticated `/v1/{path}` call: the answer's JSON text ("null" for
  // 204), checked to be JSON, or a failure.
  boost::asio::awaitable<Result<std::string>> cloud_request(std::string method, std::string path,
                                                            std::optional<std::string> json_body);
  // The number of days the account server accepted.
  boost::asio::awaitable<Result<std::size_t>> report_usage_if_due();

  // --- companies ---
  // The account's companies as the account server lists them; a role
  // none of `types::org_roles` names is shown as `viewer` and logged.
  boost::asio::awaitable<Result<types::Orgs>> orgs();
  boost::asio::awaitable<Result<types::OrgTeams>> org_teams(std::string id);
  boost::asio::awaitable<Result<types::OrgTeam>> share_org_team(std::string id, types::ShareOrgTeam team);

  // --- sign-out ---
  // Revokes the stored refresh token (ignoring every outcome) and clears
  // the local state; publishes `auth_changed` after a successful clear.
  boost::asio::awaitable<Result<types::AuthStatus>> logout();

 private:
  struct PendingLogin {
    std::string verifier;
    std::string redirect_uri;
    std::chrono::steady_clock::time_point started;
  };
  struct AccessToken {
    std::string token;
    std::chrono::steady_clock::time_point valid_until;
  };
  struct State {
    std::optional<Account> account;
    std::optional<std::string> device_id;
    std::optional<AccessToken> access;
    std::map<std::string, PendingLogin> pending;
    bool login_pending = false;
    std::optional<std::string> last_error;
  };

  AccountService(AccountOptions options, Cloud cloud, db::Db db, KeyStore store, std::string host_id,
                 std::shared_ptr<events::EventBus> events, runtime::Runtime* rt);

  std::optional<std::string> cached_token() const;
  // The steps of a sign-in after its refresh token was stored: the device
  // registration, the account and its row.
  boost::asio::awaitable<Result<void>> register_and_read_account(TokenResponse token);
  // A sign-in that failed after its token was stored leaves a signed-out
  // core: the token revoked (best effort), the secret, the row and the
  // account's memory removed.
  boost::asio::awaitable<void> forget_failed_sign_in();
  // Asks the server to revoke the stored refresh token, if any; best effort
  // (a failure is only logged).
  boost::asio::awaitable<void> revoke_stored_token();
  boost::asio::awaitable<std::optional<StoredSecret>> stored_async() const;
  boost::asio::awaitable<Result<void>> store_async(std::string client_id, std::string refresh_token) const;
  boost::asio::awaitable<void> poll_device_login(std::string device_code, std::chrono::seconds interval,
                                                 std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Result<void>> poll_until_done(std::string device_code, std::chrono::seconds interval,
                                                       std::chrono::steady_clock::time_point deadline);

  const AccountOptions options_;
  const Cloud cloud_;
  db::Db db_;
  const KeyStore store_;
  const std::string host_id_;
  const std::shared_ptr<events::EventBus> events_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
  runtime::AsyncMutex refresh_mu_;

  mutable std::mutex mu_;
  State state_;  // guarded by mu_
};

}  // namespace kelvo::account
