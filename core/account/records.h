// The records the core exchanges with the account server, and the secret it
// keeps. Read with `json::read<T>` on the answer's text: keys in any order,
// unknown keys skipped, `null` for an optional key counts as absent, a
// repeated or mistyped key or a missing required one fails the whole answer
// (the reader's reason names the record as "struct {Name}").
//
// Plain data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace kelvo::account {

// The token endpoint's answer on success.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (access_token, refresh_token, expires_in))
json::RecordSpec record_spec(const TokenResponse*);

// The body of a refused OAuth request.
struct OAuthError {
  std::string error;  // the OAuth error code
};
BOOST_DESCRIBE_STRUCT(OAuthError, (), (error))
json::RecordSpec record_spec(const OAuthError*);

// The device authorization endpoint's answer.
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;           // seconds
  std::optional<std::uint64_t> interval;  // seconds
};
BOOST_DESCRIBE_STRUCT(DeviceAuthorization, (),
                      (device_code, user_code, verification_uri, verification_uri_complete, expires_in, interval))
json::RecordSpec record_spec(const DeviceAuthorization*);

// The device registration's answer.
struct DeviceRecord {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DeviceRecord, (), (id))
json::RecordSpec record_spec(const DeviceRecord*);

// The body of a failed `/v1/` call.
struct CloudProblem {
  std::string type;
  std::string title;
  std::optional<std::string> detail;
};
BOOST_DESCRIBE_STRUCT(CloudProblem, (), (type, title, detail))
json::RecordSpec record_spec(const CloudProblem*);

// The signed-in account, as `GET /v1/me` answers it.
struct AccountProfile {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> plan;
};
BOOST_DESCRIBE_STRUCT(AccountProfile, (), (id, email, display_name, plan))
json::RecordSpec record_spec(const AccountProfile*);

// The device registration's body; written in this key order.
struct DeviceRegistration {
  std::string host_id;
  std::string name;
  std::string kind;
  std::string os;
  std::string arch;
  std::string app_version;
};
BOOST_DESCRIBE_STRUCT(DeviceRegistration, (), (host_id, name, kind, os, arch, app_version))
json::RecordSpec record_spec(const DeviceRegistration*);

// What the secret store keeps: the OAuth client that obtained the refresh
// token ("kelvo-core" or "kelvo-cli") and the token.
struct StoredSecret {
  std::string client_id;
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(StoredSecret, (), (client_id, refresh_token))
json::RecordSpec record_spec(const StoredSecret*);

}  // namespace kelvo::account
