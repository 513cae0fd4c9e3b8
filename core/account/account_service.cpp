/*
 * Signs this device in to an account server, by browser redirect or by device code, and makes
 * calls for the signed-in account. Both routes end in complete_sign_in, which stores the refresh
 * token, caches the access token, registers the device and then reads and saves the account. Later
 * calls go through cloud_request, which gets a cached or refreshed token from access_token.
 * In-memory state sits in state_ under mu_, which is released before a co_await. refresh_mu_ keeps
 * token refresh and the cleanup after a failed sign-in apart.
 */
#include "core/account/account_service.h"

#include <algorithm>
#include <array>
#include <span>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/sha.h>

#include "api-types/peer_values.h"
#include "base/env.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "core/crypto/random.h"
#include "core/events/event_bus.h"
#include "core/log/log.h"
#include "core/process/process.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/runtime/task_group.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"
#include "json/codec.h"

namespace kelvo::account {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// The client id is stored beside the refresh token, because refresh and revocation must send the
// id that the token was issued to.
constexpr const char* kBrowserClient = "kelvo-core";
constexpr const char* kDeviceClient = "kelvo-cli";
// Holds the last day on which report_usage_if_due ran to its end, whether or not there was consent
// to send anything.
constexpr const char* kReportedDayKey = "usage_reported_day";
// Bounds every "now plus seconds" the account server can make us compute:
// far beyond any real lifetime, far below the clock's range.
constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

// The clamp comes before the conversion to signed seconds, so a huge count can't overflow the
// duration or the addition. Zero gives a time that cached_token already treats as past.
Clock::time_point later_by(std::uint64_t seconds) {
  return Clock::now() + std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// Encodes without padding: three bytes become four characters, and a rest of one or two bytes
// becomes two or three. A 32-byte digest gives 40 characters from ten full groups and 3 from the
// last two bytes, 43 in all.
std::string base64url(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    // The 8 bits are filled up with four zero bits to make two characters. The single byte 0xFF
    // gives the indexes 63 and 48, so "_w".
    unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    // Here 16 bits are filled up with two zero bits to make three characters.
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The PKCE challenge. The sign-in URL carries only this hash; finish_browser_login later sends the
// verifier itself, which lets the server check that the same client started the sign-in.
std::string code_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// The account's role in each company as the document promises it: one of
// the known roles. Another word (a newer account server's) would reach
// clients that decide what to offer by it; it is shown as the least
// powerful role, and logged.
void check_roles(types::Orgs& orgs) {
  // The last entry serves as the least powerful role, so the order of org_roles matters here and
  // the list must not be empty.
  const auto roles = types::org_roles();
  for (types::Org& org : orgs.orgs) {
    if (std::find(roles.begin(), roles.end(), org.role) != roles.end()) continue;
    log::warn(log::kCore, "unknown company role; shown as the least one",
              {{"org", org.id}, {"role", org.role}, {"shown", roles.back()}});
    org.role = std::string(roles.back());
  }
}

// Gives nothing for invalid UTF-8 or for text that is only white space, so that device_name moves
// on to its next source. Trimming also removes the newline that a command prints after its output.
std::optional<std::string> usable_name(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(first_chars(trimmed, 100));
}

}  // namespace

// ---- options and construction ----

AccountOptions AccountOptions::from_env(std::string device_kind) {
  AccountOptions o;
  // make() compares the server's base URL with the one in the saved account row, so changing this
  // variable also makes a saved sign-in be ignored.
  o.server_url = env_text("KELVO_ACCOUNT_URL").value_or(kDefaultServer);
  o.device_kind = std::move(device_kind);
  return o;
}

// Tries the environment variables in order, then the hostname command, then a fixed text. It
// therefore has no failure to report, and registration always gets a name.
awaitable<std::string> device_name() {
  for (const char* var : {"KELVO_DEVICE_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env_text(var)) {
      if (auto name = usable_name(*v)) co_return *name;
    }
  }
  process::Command cmd;
  cmd.program = "hostname";
  // Sign-in waits for this command, so its running time is limited.
  cmd.timeout = std::chrono::seconds(5);
  auto out = co_await process::run(std::move(cmd));
  if (out) {
    if (auto name = usable_name(out->out)) co_return *name;
  }
  co_return "Kelvo device";
}

AccountService::AccountService(AccountOptions options, Cloud cloud, db::Db db, KeyStore store, std::string host_id,
                               std::shared_ptr<events::EventBus> events, runtime::Runtime* rt)
    : options_(std::move(options)),
      cloud_(std::move(cloud)),
      db_(std::move(db)),
      store_(std::move(store)),
      host_id_(std::move(host_id)),
      events_(std::move(events)) {
  // Without a runtime there is no task group: start_device_login then returns an error, and
  // spawn_refresh_loop does nothing.
  if (rt) tasks_ = std::make_unique<runtime::TaskGroup>(*rt);
}

AccountService::~AccountService() = default;

Result<std::shared_ptr<AccountService>> AccountService::make(AccountOptions options, db::Db db, KeyStore store,
                                                             std::string host_id,
                                                             std::shared_ptr<events::EventBus> events,
                                                             runtime::Runtime* rt) {
  // Has to come before options is moved into the service, since it reads the URL from it.
  auto cloud = Cloud::make(options.server_url);
  if (!cloud) return std::move(cloud).error();
  // db is passed on as a copy because the saved row is read through it below.
  std::shared_ptr<AccountService> self(new AccountService(std::move(options), std::move(*cloud), db,
                                                          std::move(store), std::move(host_id), std::move(events), rt));
  struct Row {
    Account account;
    std::string server_url;
    std::optional<std::string> device_id;
  };
  std::optional<Row> row;
  // A failed lock, a failed read, a damaged row and a missing row all end the same way: the
  // service starts signed out instead of failing to start.
  if (auto conn = db.lock()) {
    auto read = conn->query_row(
        "SELECT user_id, email, display_name, plan, owner_ref, server_url, device_id FROM account WHERE id = 1", {},
        [](const db::Row& r) -> Result<Row> {
          auto user = r.text(0);
          auto email = r.text(1);
          auto name = r.optional_text(2);
          auto plan = r.optional_text(3);
          auto owner = r.text(4);
          auto server = r.text(5);
          auto device = r.optional_text(6);
          // These tests catch columns that couldn't be read. A null display name, plan or device
          // id passes, because for those the result holds an empty optional.
          if (!user || !email || !name || !plan || !owner || !server || !device) {
            return Error("damaged account row");
          }
          return Row{Account{std::move(*user), std::move(*email), std::move(*name), std::move(*plan),
                             std::move(*owner)},
                     std::move(*server), std::move(*device)};
        });
    if (read && *read) row = std::move(**read);
  }
  if (row) {
    // An account belongs to the server that issued it. The old row stays in the table until the
    // next persist overwrites it or clear_local deletes it.
    if (row->server_url != self->cloud_.base()) {
      log::info(log::kCore, "account server changed; previous sign-in ignored");
    } else {
      std::lock_guard lock(self->mu_);
      self->state_.account = std::move(row->account);
      self->state_.device_id = std::move(row->device_id);
    }
  }
  return self;
}

// ---- state ----

std::optional<Account> AccountService::account() const {
  std::lock_guard lock(mu_);
  return state_.account;
}

types::AuthStatus AccountService::status() const {
  types::AuthStatus s;
  // One lock covers all the fields, so a reader gets the account, the pending flag and the last
  // error from the same moment.
  std::lock_guard lock(mu_);
  s.signed_in = state_.account.has_value();
  if (state_.account) {
    s.user = types::AccountUser{state_.account->user_id, state_.account->email, state_.account->display_name};
    s.plan = state_.account->plan;
  }
  s.login_pending = state_.login_pending;
  s.last_error = state_.last_error;
  s.account_server = cloud_.base();
  return s;
}

// Takes mu_ through status(), so callers must have released it. That is why poll_device_login
// closes its locked block before calling this.
void AccountService::publish_auth_changed() const {
  if (events_) events_->publish(types::AuthChangedEvent{status().signed_in});
}

// The client id and token go in as one JSON text, so one write replaces both and they can't come
// from different sign-ins.
Result<void> AccountService::store(const std::string& client_id, const std::string& refresh_token) const {
  return store_.set(json::to_string(StoredSecret{client_id, refresh_token}));
}

// A key store error, an empty store and text that doesn't parse all give no secret, which callers
// treat as not signed in.
std::optional<StoredSecret> AccountService::stored() const {
  auto text = store_.get();
  if (!text || !*text) return std::nullopt;
  auto secret = json::read<StoredSecret>(**text);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

// The table holds one account, in the row with id 1, so a new sign-in overwrites the previous one.
// The values must stay in the order of ?1 to ?8; plan is the last of them.
Result<void> AccountService::persist(const Account& a, const std::optional<std::string>& device_id) const {
  auto conn = db_.lock();
  if (!conn) return std::move(conn).error();
  auto done = conn->execute(
      "INSERT INTO account(id, user_id, email, display_name, owner_ref, refreshed_at, server_url, device_id, plan) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, "
      "email = excluded.email, display_name = excluded.display_name, owner_ref = excluded.owner_ref, "
      "refreshed_at = excluded.refreshed_at, server_url = excluded.server_url, device_id = excluded.device_id, "
      "plan = excluded.plan",
      {db::Value(a.user_id), db::Value(a.email), db::Value(a.display_name), db::Value(a.owner_ref),
       db::Value(now_ms()), db::Value(cloud_.base()), db::Value(device_id), db::Value(a.plan)});
  if (!done) return std::move(done).error();
  return ok();
}

// Clears the key store, then the database row, then memory, and stops at the first failure. If the
// key store can't be cleared, the row and the in-memory account are left as they were. It blocks,
// so the coroutines run it through spawn_blocking.
Result<void> AccountService::clear_local() {
  if (auto cleared = store_.clear(); !cleared) return cleared;
  {
    // The block gives up the connection before mu_ is taken, so this method doesn't hold both
    // locks at once.
    auto conn = db_.lock();
    if (!conn) return std::move(conn).error();
    auto done = conn->execute("DELETE FROM account");
    if (!done) return std::move(done).error();
  }
  std::lock_guard lock(mu_);
  state_.account.reset();
  state_.access.reset();
  state_.device_id.reset();
  return ok();
}

// Treats the token as expired 60 seconds early, so that it doesn't run out on the way to the
// server. A lifetime of 3600 is cached for 3540 seconds, and a missing one counts as 3600.
void AccountService::remember_access(const TokenResponse& token) {
  const std::uint64_t expires = token.expires_in.value_or(3600);
  // The values are unsigned, so without the test a lifetime of 45 would wrap to a huge number. It
  // becomes 0 instead, and the next access_token call refreshes.
  const std::uint64_t lifetime = expires > 60 ? expires - 60 : 0;
  AccessToken cached{token.access_token, later_by(lifetime)};
  std::lock_guard lock(mu_);
  state_.access = std::move(cached);
}

// Takes mu_ itself, so it can't be used where the lock is already held. poll_device_login sets the
// field directly to change it together with the pending flag.
void AccountService::set_error(const Error& error) {
  log::warn(log::kCore, "account", {{"error", error.message()}});
  std::lock_guard lock(mu_);
  state_.last_error = error.message();
}

std::optional<std::string> AccountService::cached_token() const {
  std::lock_guard lock(mu_);
  // The comparison is strict, so a token cached with a lifetime of 0 is not handed out. The steady
  // clock keeps the check independent of changes to the wall clock.
  if (state_.access && state_.access->valid_until > Clock::now()) return state_.access->token;
  return std::nullopt;
}

// Key store access may block, so it runs off the coroutine's own thread. The closure holds a plain
// this pointer, so the service must stay alive until the await ends.
awaitable<std::optional<StoredSecret>> AccountService::stored_async() const {
  auto read = [this] { return stored(); };
  co_return co_await runtime::spawn_blocking(read);
}

// The strings are taken by value and moved into the closure, so the blocking write doesn't depend
// on the caller's copies.
awaitable<Result<void>> AccountService::store_async(std::string client_id, std::string refresh_token) const {
  auto write = [this, client_id = std::move(client_id), refresh_token = std::move(refresh_token)] {
    return store(client_id, refresh_token);
  };
  co_return co_await runtime::spawn_blocking(write);
}

// ---- browser sign-in ----

Result<std::string> AccountService::start_browser_login(std::uint16_t port) {
  // The verifier stays in memory and only its hash goes into the URL. The second random token, the
  // state, is the key under which the callback finds this sign-in again.
  auto verifier = crypto::random_token();
  if (!verifier) return std::move(verifier).error();
  const std::string challenge = code_challenge(*verifier);
  auto state = crypto::random_token();
  if (!state) return std::move(state).error();
  // The token request must repeat this string exactly, so it is kept in the pending entry and not
  // built a second time.
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
  std::string url = cloud_.authorize_url(redirect, *state, challenge);
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Sign-ins that the user abandons get no callback, so expired ones are removed here; otherwise
  // the map would keep growing.
  std::erase_if(state_.pending, [&](const auto& e) { return now >= e.second.started + kPendingLife; });
  // Each sign-in has its own entry, so several can be open at once and finish in any order.
  state_.pending[*state] = PendingLogin{std::move(*verifier), std::move(redirect), now};
  state_.login_pending = true;
  state_.last_error.reset();
  return url;
}

awaitable<Result<void>> AccountService::finish_browser_login(std::optional<std::string> code,
                                                             std::optional<std::string> state,
                                                             std::optional<std::string> error) {
  if (error) co_return Error("Sign-in was cancelled (" + *error + ").");
  if (!code || !state) co_return Error("Missing sign-in parameters.");
  std::optional<PendingLogin> pending;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.pending.find(*state); it != state_.pending.end()) {
      // The entry is taken out before the token request, so a state works once: a repeated
      // callback with the same state finds nothing and is refused.
      pending = std::move(it->second);
      state_.pending.erase(it);
    }
    // The flag stays set while another browser sign-in is still waiting in the map.
    if (state_.pending.empty()) state_.login_pending = false;
  }
  // The age is checked here as well, because old entries are removed only when another sign-in
  // starts.
  if (!pending || Clock::now() >= pending->started + kPendingLife) {
    co_return Error("This sign-in link is invalid or expired. Start again from Kelvo.");
  }
  FormFields form{{"grant_type", "authorization_code"},
                  {"client_id", kBrowserClient},
                  {"code", *code},
                  {"code_verifier", pending->verifier},
                  {"redirect_uri", pending->redirect_uri}};
  std::string path = "/o/token/";
  auto answer = co_await cloud_.post_form(std::move(path), form);
  if (!answer) co_return std::move(answer).error();
  // Gives the parsed token response on success and an error otherwise, so a refused code ends
  // here, before anything is stored.
  auto token = sign_in_error(*answer);
  if (!token) co_return std::move(token).error();
  std::string client = kBrowserClient;
  co_return co_await complete_sign_in(std::move(*token), std::move(client));
}

// The common end of both sign-in routes. A response without a refresh token is turned down first,
// because access_token could not renew the session later.
awaitable<Result<void>> AccountService::complete_sign_in(TokenResponse token, std::string client_id) {
  if (!token.refresh_token) co_return Error("account server returned no refresh token");
  // Stored before the access token is cached, so a failed write returns without a cached token
  // that has no stored refresh token behind it.
  auto stored_ok = co_await store_async(client_id, *token.refresh_token);
  if (!stored_ok) co_return stored_ok;
  remember_access(token);
  auto done = co_await register_and_read_account(std::move(token));
  // From here the new token is already stored, so a failed registration or profile read has to
  // undo that. The caller still gets the original error.
  if (!done) co_await forget_failed_sign_in();
  co_return done;
}

awaitable<void> AccountService::forget_failed_sign_in() {
  // Under the refresh lock, so that a refresh under way stores its token
  // first and none starts from the secret being removed.
  auto guard = co_await refresh_mu_.lock();
  // Read before the clearing. The new token has replaced that of any earlier sign-in, so the
  // earlier session ends too, and listeners are told only if there was one.
  const bool was_signed_in = signed_in();
  // Must come before clear_local, because it reads the token to revoke from the key store.
  co_await revoke_stored_token();
  auto clear = [this] { return clear_local(); };
  auto cleared = co_await runtime::spawn_blocking(clear);
  if (!cleared) {
    log::warn(log::kCore, "couldn't remove the token of a failed sign-in", {{"error", cleared.error().message()}});
    // Whatever stayed on disk, this core no longer uses the token.
    std::lock_guard lock(mu_);
    state_.account.reset();
    state_.access.reset();
    state_.device_id.reset();
  }
  if (was_signed_in) publish_auth_changed();
}

awaitable<Result<void>> AccountService::register_and_read_account(TokenResponse token) {

  // Registration, with the fresh access token itself.
  std::string name = co_await device_name();
  // The fields are filled by position: host id, name, device kind, system, architecture and
  // version. The architecture is chosen at compile time.
  DeviceRegistration reg{host_id_, std::move(name), options_.device_kind, "linux",
#if defined(__x86_64__)
                         "x86_64",
#elif defined(__aarch64__)
                         "aarch64",
#else
                         "unknown",
#endif
                         std::string(app_version())};
  const std::string bearer = "Bearer " + token.access_token;
  {
    std::string method = "POST";
    std::string path = "/v1/devices/register";
    net::HttpHeaders headers{{"Authorization", bearer}};
    std::string body = json::to_string(reg);
    std::string type = "application/json";
    auto answer = co_await cloud_.send(std::move(method), std::move(path), std::move(headers), std::move(body),
                                       std::move(type));
    if (!answer) co_return std::move(answer).error();
    if (!is_2xx(answer->status)) co_return cloud_failure(*answer).context("registering device");
    auto device = json::read<DeviceRecord>(answer->body).to_result();
    if (!device) co_return std::move(device).error();
    // Set before the account is known, because persist below writes the id into the account row.
    // If a later step fails, forget_failed_sign_in removes it again.
    std::lock_guard lock(mu_);
    state_.device_id = std::move(device->id);
  }

  // Who signed in.
  AccountProfile profile;
  {
    std::string method = "GET";
    std::string path = "/v1/me";
    net::HttpHeaders headers{{"Authorization", bearer}};
    std::string body;
    std::string type;
    auto answer = co_await cloud_.send(std::move(method), std::move(path), std::move(headers), std::move(body),
                                       std::move(type));
    if (!answer) co_return std::move(answer).error().context("reading the account");
    if (!is_2xx(answer->status)) co_return cloud_failure(*answer).context("reading the account");
    auto read = json::read<AccountProfile>(answer->body).to_result();
    if (!read) co_return std::move(read).error().context("reading the account");
    profile = std::move(*read);
  }
  // The owner reference is the profile id with a prefix: an id of 42 becomes "user:42".
  Account account{profile.id, profile.email, profile.display_name, profile.plan, "user:" + profile.id};
  std::optional<std::string> device_id;
  {
    std::lock_guard lock(mu_);
    device_id = state_.device_id;
  }
  // The row is saved before memory changes, so the service doesn't show a new account that would
  // be gone after a restart. On failure complete_sign_in undoes the sign-in.
  if (auto saved = persist(account, device_id); !saved) co_return saved;
  std::lock_guard lock(mu_);
  state_.account = std::move(account);
  state_.last_error.reset();
  co_return ok();
}

// A true result means only that the opener process started, not that a page was shown.
awaitable<bool> AccountService::open_in_browser(std::string url) {
  process::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {std::move(url)};
  // Only standard output is read below, so standard error goes where it can't fill a pipe.
  cmd.stderr_file = "/dev/null";
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = process::Child::spawn(cmd, ex);
  if (!child) {
    log::debug(log::kCore, "cannot start the browser opener", {{"error", child.error().message()}});
    co_return false;
  }
  // The task may outlive this coroutine, so it shares ownership of the child process.
  auto shared = std::make_shared<process::Child>(std::move(*child));
  if (tasks_) {
    // Its output is read and dropped, so that it never blocks on a full
    // pipe; its exit status says nothing about the browser.
    tasks_->spawn(
        [shared]() -> awaitable<void> {
          std::array<char, 4096> buf;
          for (;;) {
            std::span<char> into(buf);
            auto n = co_await shared->read_stdout(into);
            // A read error and the end of the output both stop the loop. The wait after it
            // collects the exit status, so that no finished process is left behind.
            if (!n || *n == 0) break;
          }
          co_await shared->wait();
        },
        "browser opener");
  }
  co_return true;
}

// ---- device sign-in ----

awaitable<Result<types::DeviceLogin>> AccountService::start_device_login() {
  // Gets the codes, starts the polling in the background and returns at once, so the caller can
  // show the user code while the sign-in is still open.
  FormFields form{{"client_id", kDeviceClient}};
  std::string path = "/o/device-authorization/";
  auto answer = co_await cloud_.post_form(std::move(path), form);
  if (!answer) co_return std::move(answer).error();
  if (!is_2xx(answer->status)) co_return Error("device login failed: HTTP " + status_text(answer->status));
  auto auth = json::read<DeviceAuthorization>(answer->body).to_result();
  if (!auth) co_return std::move(auth).error();
  // Checked before the pending flag is set, since without a polling task nothing would clear it.
  if (!tasks_) co_return Error("the account service runs no tasks");
  {
    std::lock_guard lock(mu_);
    state_.login_pending = true;
    state_.last_error.reset();
  }
  const auto deadline = later_by(auth->expires_in);
  // A missing interval becomes 5 seconds and 0 becomes 1, so the polling loop always pauses
  // between requests. The upper limit keeps the conversion and later additions in range.
  std::chrono::seconds interval(auth->interval ? std::clamp<std::uint64_t>(*auth->interval, 1, kMaxSeconds) : 5);
  // The polling task holds a shared pointer, so the service lives at least until the sign-in has
  // ended.
  auto self = shared_from_this();
  std::string code = auth->device_code;
  tasks_->spawn(
      [self, code = std::move(code), interval, deadline]() -> awaitable<void> {
        co_await self->poll_device_login(code, interval, deadline);
      },
      "device sign-in");
  co_return types::DeviceLogin{std::move(auth->user_code), std::move(auth->verification_uri),
                               std::move(auth->verification_uri_complete), auth->expires_in};
}

awaitable<Result<void>> AccountService::poll_until_done(std::string device_code, std::chrono::seconds interval,
                                                        Clock::time_point deadline) {
  for (;;) {
    // The wait comes before each request, the first included, because the user needs time to enter
    // the code. The deadline is checked after it, so an expired code isn't sent.
    co_await runtime::sleep_for(interval);
    if (Clock::now() > deadline) co_return Error("The sign-in code expired. Run `kelvo login` again.");
    FormFields form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                    {"client_id", kDeviceClient},
                    {"device_code", device_code}};
    std::string path = "/o/token/";
    auto answer = co_await cloud_.post_form(std::move(path), form);
    // Getting no answer at all ends the sign-in; only the two error codes below keep the loop
    // going.
    if (!answer) co_return std::move(answer).error();
    if (is_2xx(answer->status)) {
      auto token = json::read<TokenResponse>(answer->body).to_result();
      if (!token) co_return std::move(token).error();
      std::string client = kDeviceClient;
      co_return co_await complete_sign_in(std::move(*token), std::move(client));
    }
    // An answer without a readable OAuth error code becomes "unknown_error" and so ends the loop.
    const std::string code = oauth_error_code(*answer).value_or("unknown_error");
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // The longer interval holds for the rest of this sign-in: starting from 5 seconds, two such
      // answers make it 10 and then 15.
      interval = std::min(interval + std::chrono::seconds(5), std::chrono::seconds(kMaxSeconds));
      continue;
    }
    co_return Error("Sign-in was not completed: " + code);
  }
}

awaitable<void> AccountService::poll_device_login(std::string device_code, std::chrono::seconds interval,
                                                  Clock::time_point deadline) {
  auto outcome = co_await poll_until_done(std::move(device_code), interval, deadline);
  if (!outcome) log::warn(log::kCore, "account", {{"error", outcome.error().message()}});
  {
    // Together: a reader that sees the sign-in no longer pending sees why.
    std::lock_guard lock(mu_);
    state_.login_pending = false;
    if (!outcome) state_.last_error = outcome.error().message();
  }
  // Sent after a failure too, because the pending flag and last error have changed and listeners
  // can read them from status().
  publish_auth_changed();
}

// ---- tokens and calls ----

awaitable<Result<std::string>> AccountService::access_token() {
  // The usual case needs no refresh lock, so calls with a valid token don't wait for each other.
  if (auto cached = cached_token()) co_return *cached;
  // One refresh at a time: a rotated refresh token must never be replaced
  // by an older one, and a caller that waited finds the fresh token.
  auto guard = co_await refresh_mu_.lock();
  if (auto cached = cached_token()) co_return *cached;
  auto secret = co_await stored_async();
  // A missing secret ends the call here, so signed-out callers get this error without a request to
  // the server.
  if (!secret) co_return Error("not signed in");
  FormFields form{{"grant_type", "refresh_token"},
                  {"client_id", secret->client_id},
                  {"refresh_token", secret->refresh_token}};
  std::string path = "/o/token/";
  auto answer = co_await cloud_.post_form(std::move(path), form);
  if (!answer) co_return std::move(answer).error();
  auto token = sign_in_error(*answer);
  if (!token) co_return std::move(token).error();
  // The server may leave out a new refresh token, and then the stored one stays in use. A new one
  // is saved before the access token is returned, since the old one may no longer be accepted.
  if (token->refresh_token) {
    auto saved = co_await store_async(secret->client_id, *token->refresh_token);
    if (!saved) co_return std::move(saved).error();
  }
  remember_access(*token);
  co_return token->access_token;
}

// Adds the bearer token and the version prefix, so callers pass a path without a leading slash:
// "orgs" becomes "/v1/orgs". A success returns the body text, known to be valid JSON.
awaitable<Result<std::string>> AccountService::cloud_request(std::string method, std::string path,
                                                             std::optional<std::string> json_body) {
  auto token = co_await access_token();
  if (!token) co_return std::move(token).error();
  net::HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  std::string type = json_body ? "application/json" : "";
  std::string full = "/v1/" + path;
  std::string body = json_body.value_or("");
  auto answer = co_await cloud_.send(std::move(method), std::move(full), std::move(headers), std::move(body),
                                     std::move(type));
  if (!answer) co_return std::move(answer).error();
  // A 204 answer has no body. The text "null" takes its place, so callers can still parse the
  // result as JSON.
  if (answer->status == 204) co_return std::string("null");
  if (!is_2xx(answer->status)) co_return cloud_failure(*answer);
  // Parsed only as a check; the original text is returned, and the caller reads it into its own
  // type.
  auto parsed = json::read<boost::json::value>(answer->body).to_result();
  if (!parsed) co_return std::move(parsed).error();
  co_return std::move(answer->body);
}

// Returns how many days the server accepted. Zero also covers being signed out, already done
// today, no consent and nothing to send.
awaitable<Result<std::size_t>> AccountService::report_usage_if_due() {
  const std::int64_t now = now_ms();
  const std::string today = usage::day_of(now);
  // Runs before the sign-in test, so stored counters are pruned on devices without an account too.
  if (auto pruned = usage::prune(db_, now); !pruned) co_return std::move(pruned).error();
  auto secret = co_await stored_async();
  if (!secret || !signed_in()) co_return std::size_t{0};
  auto reported = db_.kv_get(kReportedDayKey);
  if (!reported) co_return std::move(reported).error();
  // A missing value or one that isn't a string counts as not yet reported.
  if (*reported && (*reported)->is_string() && (*reported)->get_string() == today) co_return std::size_t{0};

  std::string method = "GET";
  std::string path = "consents";
  std::optional<std::string> no_body;
  auto consents = co_await cloud_request(std::move(method), std::move(path), std::move(no_body));
  if (!consents) co_return std::move(consents).error();
  auto consent_value = json::read<boost::json::value>(*consents);
  std::size_t accepted = 0;
  // An unreadable consent answer counts as no consent: nothing is sent, and the day is still
  // marked as done below.
  if (consent_value && grants_analytics(*consent_value)) {
    auto token = co_await access_token();
    if (!token) co_return std::move(token).error();
    std::optional<std::string> device_id;
    {
      std::lock_guard lock(mu_);
      device_id = state_.device_id;
    }
    auto days = usage::pending(db_, today);
    if (!days) co_return std::move(days).error();
    for (auto& day : *days) {
      // Keys in ascending order: counts, day, device_id.
      boost::json::object body;
      body["counts"] = std::move(day.counts);
      body["day"] = day.day;
      body["device_id"] = device_id ? boost::json::value(*device_id) : boost::json::value(nullptr);
      std::string upload_method = "POST";
      std::string upload_path = "/v1/usage";
      net::HttpHeaders headers{{"Authorization", "Bearer " + *token}};
      std::string text = boost::json::serialize(body);
      std::string type = "application/json";
      auto answer = co_await cloud_.send(std::move(upload_method), std::move(upload_path), std::move(headers),
                                         std::move(text), std::move(type));
      if (!answer) co_return std::move(answer).error();
      // Statuses fall into three groups. A 2xx counts as accepted. A 429 or anything outside 400
      // to 499, such as 503, stops the run and keeps the day for a later one. Other 4xx answers,
      // such as 400, drop the day, so that one refused day doesn't hold up those after it.
      const unsigned status = answer->status;
      if (is_2xx(status)) {
        ++accepted;
      } else if (status == 429 || status < 400 || status > 499) {
        co_return Error("usage upload failed: HTTP " + status_text(status));
      } else {
        log::debug(log::kCore, "usage day not accepted; dropped", {{"day", day.day}});
      }
      // Deleted straight after its own answer, so a later failure doesn't send it again. If the
      // third of three days gets a 503, the first two are gone and the next run starts with the
      // third.
      if (auto deleted = usage::delete_day(db_, day.day); !deleted) co_return std::move(deleted).error();
    }
  }
  // Written only once the whole run has succeeded. An early error leaves the old value, so the
  // next pass of the loop tries again on the same day.
  if (auto saved = db_.kv_set(kReportedDayKey, boost::json::value(today)); !saved) co_return std::move(saved).error();
  co_return accepted;
}

void AccountService::spawn_refresh_loop(const std::shared_ptr<AccountService>& self) {
  if (!self->tasks_) return;
  self->tasks_->spawn(
      [self]() -> awaitable<void> {
        co_await runtime::sleep_for(kLoopFirst);
        for (;;) {
          auto done = co_await self->report_usage_if_due();
          // A failure doesn't end the loop; the next pass is the retry. Passes after a completed
          // run return early, because the stored day matches.
          if (!done) log::debug(log::kCore, "usage counters not sent", {{"error", done.error().message()}});
          co_await runtime::sleep_for(kLoopPeriod);
        }
      },
      "account loop");
}

// ---- companies ----

awaitable<Result<types::Orgs>> AccountService::orgs() {
  auto secret = co_await stored_async();
  // Being signed out is not an error here: the caller gets an empty list and the address for
  // creating a company.
  if (!secret) co_return types::Orgs{{}, cloud_.base() + "/org/new/"};
  std::string method = "GET";
  std::string path = "orgs";
  std::optional<std::string> no_body;
  auto text = co_await cloud_request(std::move(method), std::move(path), std::move(no_body));
  if (!text) co_return std::move(text).error();
  auto orgs = json::read<types::Orgs>(*text).to_result();
  // Only a parsed list has roles to check; a parse error is returned as it is.
  if (orgs) check_roles(*orgs);
  co_return orgs;
}

// An id of "7" requests "/v1/orgs/7/teams". Unlike orgs(), this has no case for being signed out,
// so the error from access_token reaches the caller.
awaitable<Result<types::OrgTeams>> AccountService::org_teams(std::string id) {
  std::string method = "GET";
  std::string path = "orgs/" + id + "/teams";
  std::optional<std::string> no_body;
  auto text = co_await cloud_request(std::move(method), std::move(path), std::move(no_body));
  if (!text) co_return std::move(text).error();
  co_return json::read<types::OrgTeams>(*text).to_result();
}

awaitable<Result<types::OrgTeam>> AccountService::share_org_team(std::string id, types::ShareOrgTeam team) {
  // Names and roles only, every object's keys in ascending order.
  auto opt = [](const std::optional<std::string>& v) {
    // A missing value is sent as an explicit null, so each member has the same set of keys.
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
  };
  boost::json::array members;
  for (const auto& m : team.members) {
    // boost::json::object keeps the order of insertion, so the order of these assignments is the
    // order of the keys in the text sent.
    boost::json::object o;
    o["agent"] = opt(m.agent);
    o["model"] = opt(m.model);
    o["name"] = m.name;
    o["role"] = m.role;
    o["strengths"] = opt(m.strengths);
    members.push_back(std::move(o));
  }
  boost::json::object body;
  body["description"] = team.description;
  body["members"] = std::move(members);
  body["name"] = team.name;
  std::string method = "POST";
  std::string path = "orgs/" + id + "/teams";
  std::optional<std::string> text_body = boost::json::serialize(body);
  auto text = co_await cloud_request(std::move(method), std::move(path), std::move(text_body));
  if (!text) co_return std::move(text).error();
  co_return json::read<types::OrgTeam>(*text).to_result();
}

// ---- sign-out ----

awaitable<void> AccountService::revoke_stored_token() {
  // Revocation is a best effort: with no stored secret there is nothing to do, and a failed
  // request is only logged, so the local clearing goes ahead even when the server can't be
  // reached.
  if (auto secret = co_await stored_async()) {
    FormFields form{{"client_id", secret->client_id}, {"token", secret->refresh_token}};
    std::string path = "/o/revoke_token/";
    auto revoked = co_await cloud_.post_form(std::move(path), form);
    if (!revoked) log::debug(log::kCore, "token revocation failed", {{"error", revoked.error().message()}});
  }
}

// Revokes first, because the token is read from the key store that the next step empties. If the
// clearing fails, the caller gets the error and no event is sent; otherwise the event and the
// returned status both show the cleared state.
awaitable<Result<types::AuthStatus>> AccountService::logout() {
  co_await revoke_stored_token();
  auto clear = [this] { return clear_local(); };
  auto cleared = co_await runtime::spawn_blocking(clear);
  if (!cleared) co_return std::move(cleared).error();
  publish_auth_changed();
  co_return status();
}

}  // namespace kelvo::account
