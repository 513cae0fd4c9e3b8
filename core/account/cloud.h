// The account-server client: where the server is, the one HTTP client every
// call goes through, and the pieces all flows share (the authorization URL,
// form bodies, turning a token endpoint's answer into a token or an error).
//
// Every request carries User-Agent "kelvo-core/{version}" and has one 20 s
// limit from connecting until the whole answer has been read. An `https://`
// base goes over TLS with the system's trust store and host-name checks;
// `http://` is plain. Failures of a request are the HTTP client's own
// ("connection refused", "timed out", "TLS handshake failed: ..."), in the
// context of the method and URL; a base that is not an http or https URL
// (the empty text included) fails every request with
// "invalid account server URL `{base}`".
//
// Shared read-only by any number of concurrent calls; no lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "core/account/records.h"
#include "core/net/http_client.h"

namespace kelvo::account {

// The core's version as sent to the account server.
std::string_view app_version();

// application/x-www-form-urlencoded text of the pairs, in order.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormFields& fields);

// "{status} {reason phrase}", e.g. "400 Bad Request".
std::string status_text(unsigned status);

class Cloud {
 public:
  static constexpr std::chrono::seconds kTimeout{20};

  // The configured URL with every trailing "/" removed. Never fails: a URL
  // the client cannot use fails each request instead.
  static Result<Cloud> make(std::string_view url);

  const std::string& base() const { return base_; }

  // "{base}/o/authorize/?" and the authorization query of a browser sign-in.
  std::string authorize_url(std::string_view redirect_uri, std::string_view state,
                            std::string_view code_challenge) const;

  // One request to "{base}{path}"; `path` starts with "/". Headers are sent
  // in order after the User-Agent; a body with its content type (none when
  // empty). Every argument is named by the caller: no defaults, since a
  // default argument is a temporary inside the caller's co_await.
  boost::asio::awaitable<Result<net::HttpResponse>> send(std::string method, std::string path,
                                                         net::HttpHeaders headers, std::string body,
                                                         std::string content_type) const;

  // A form POST without authorization (the OAuth endpoints).
  boost::asio::awaitable<Result<net::HttpResponse>> post_form(std::string path, const FormFields& fields) const;

 private:
  std::string base_;
  // The parsed base; `valid_` false when it is not an http(s) URL.
  bool valid_ = false;
  bool tls_ = false;
  std::string host_;
  std::string port_;
  std::string prefix_;  // the base's path, without trailing "/"
};

// A token endpoint's answer as a token: 2xx decoded as `TokenResponse`
// (failing with the reader's reason), else "account server rejected the
// sign-in: {reason}" with the `OAuthError` code or "HTTP {status text}".
Result<TokenResponse> sign_in_error(const net::HttpResponse& answer);

// The failure of a `/v1/` answer outside 2xx: the `CloudProblem`'s title
// (and ": " and its detail, when given), else "account server error (HTTP
// {status text})".
Error cloud_failure(const net::HttpResponse& answer);

// True when a consents answer is an array holding an object whose `kind` is
// the string "analytics" and whose `granted` is the boolean true.
bool grants_analytics(const boost::json::value& answer);

// The OAuth error code of a refused answer, or nothing when the body is not
// an `OAuthError`.
std::optional<std::string> oauth_error_code(const net::HttpResponse& answer);

}  // namespace kelvo::account
