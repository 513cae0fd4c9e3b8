/*
 * Turns account-server calls into HTTP requests and the server's answers into tokens, errors or
 * flags. `Cloud::make` parses the base URL once into host, port, TLS flag and path prefix, and
 * `send` joins those parts with a path for each request; `post_form` encodes its fields and goes
 * through `send` too. The functions after the class work on an answer alone, so they need no
 * `Cloud`.
 */
#include "core/account/cloud.h"

#include <cctype>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/version.h"
#include "core/net/http_status.h"
#include "json/codec.h"

namespace kelvo::account {

using boost::asio::awaitable;

std::string_view app_version() { return kVersion; }

namespace {

// Unreserved characters of the form encoding stay; space is "+", the rest
// percent-encoded with upper-case digits.
void form_escape(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". The unsigned type
  // matters, since a negative `char` is undefined for `isalnum` and would index outside `kHex`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // An empty `out` means the first pair, because every pair adds at least "=", even with an
    // empty name and value.
    if (!out.empty()) out += '&';
    form_escape(out, k);
    out += '=';
    form_escape(out, v);
  }
  return out;
}

std::string status_text(unsigned status) { return net::status_text(status); }

Result<Cloud> Cloud::make(std::string_view url) {
  Cloud c;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  c.base_ = std::string(url);
  // The parsed result is a view into `c.base_`, so `base_` must be set first and stay unchanged
  // while the parts are copied out.
  auto parsed = boost::urls::parse_absolute_uri(c.base_);
  // `send` appends its path to the base, so a query here would swallow that path. User info is
  // refused because only host, port and path are carried into a request.
  if (parsed && !parsed->has_query() && !parsed->has_fragment() && parsed->has_authority() &&
      !parsed->host().empty() && !parsed->has_userinfo()) {
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) {
      c.valid_ = true;
      c.tls_ = scheme == boost::urls::scheme::https;
      // An IPv6 literal goes to the client without its brackets.
      c.host_ = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_ipv6_address().to_string())
                                                                     : std::string(parsed->encoded_host());
      c.port_ = parsed->has_port() ? std::string(parsed->port()) : (c.tls_ ? "443" : "80");
      // Kept percent-encoded, as it goes into the request target unchanged. An https base without
      // a port and with path "/acc/" gives port "443" and prefix "/acc", so "/v1/me" is requested
      // as "/acc/v1/me".
      c.prefix_ = std::string(parsed->encoded_path());
    }
  }
  return c;
}

std::string Cloud::authorize_url(std::string_view redirect_uri, std::string_view state,
                                 std::string_view code_challenge) const {
  // The server is told S256, so `code_challenge` must already be the hashed form, not the verifier
  // itself.
  FormFields q{{"response_type", "code"},
               {"client_id", "kelvo-core"},
               {"redirect_uri", std::string(redirect_uri)},
               {"scope", "account"},
               {"state", std::string(state)},
               {"code_challenge", std::string(code_challenge)},
               {"code_challenge_method", "S256"}};
  return base_ + "/o/authorize/?" + form_encode(q);
}

awaitable<Result<net::HttpResponse>> Cloud::send(std::string method, std::string path, net::HttpHeaders headers,
                                                 std::string body, std::string content_type) const {
  if (!valid_) {
    co_return Error("invalid account server URL `" + base_ + "`").context(method + " " + base_ + path);
  }
  net::HttpRequest r;
  r.method = std::move(method);
  r.host = host_;
  r.port = port_;
  r.target = prefix_ + path;
  r.tls = tls_;
  r.timeout = kTimeout;
  r.headers.emplace_back("User-Agent", "kelvo-core/" + std::string(kVersion));
  for (auto& h : headers) r.headers.push_back(std::move(h));
  // An empty type drops only this header; the body is still sent.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  co_return co_await net::http_request(std::move(r));
}

awaitable<Result<net::HttpResponse>> Cloud::post_form(std::string path, const FormFields& fields) const {
  // Awaitables start lazily, so the caller's `fields` must still be alive when this is awaited.
  // The body is encoded into a local before the first suspension.
  std::string method = "POST";
  std::string body = form_encode(fields);
  std::string type = "application/x-www-form-urlencoded";
  net::HttpHeaders headers;
  co_return co_await send(std::move(method), std::move(path), std::move(headers), std::move(body), std::move(type));
}

Error cloud_failure(const net::HttpResponse& answer) {
  // A body that is not a problem document, such as a proxy's HTML page, falls back to the status.
  // With a title the status is not in the message: "Not found" and "No such team" give "Not found:
  // No such team".
  auto problem = json::read<CloudProblem>(answer.body);
  if (!problem) return Error("account server error (HTTP " + status_text(answer.status) + ")");
  std::string message = problem->title;
  if (problem->detail) message += ": " + *problem->detail;
  return Error(std::move(message));
}

bool grants_analytics(const boost::json::value& answer) {
  const auto* list = answer.if_array();
  if (!list) return false;
  for (const auto& v : *list) {
    const auto* o = v.if_object();
    if (!o) continue;
    const auto* kind = o->if_contains("kind");
    const auto* granted = o->if_contains("granted");
    // Types are checked strictly: a `granted` of 1 or "true" does not count. The first match
    // decides, so a later entry with `granted` false does not undo it.
    if (kind && kind->is_string() && kind->get_string() == "analytics" && granted && granted->is_bool() &&
        granted->get_bool()) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> oauth_error_code(const net::HttpResponse& answer) {
  auto e = json::read<OAuthError>(answer.body);
  if (!e) return std::nullopt;
  return std::move(e->error);
}

Result<TokenResponse> sign_in_error(const net::HttpResponse& answer) {
  // Handles success as well as refusal, so callers can pass any answer of the token endpoint.
  if (answer.status >= 200 && answer.status <= 299) return json::read<TokenResponse>(answer.body).to_result();
  auto code = oauth_error_code(answer);
  // A decoded code such as "invalid_grant" wins over the status; an unreadable 502 body gives
  // "HTTP 502 Bad Gateway".
  std::string reason = code ? *code : "HTTP " + status_text(answer.status);
  return Error("account server rejected the sign-in: " + reason);
}

}  // namespace kelvo::account
