// Reading a handler's inputs from the request: path parameters, query
// parameters and the body. An input that cannot be read is answered by the
// reading itself, in plain text ("text/plain; charset=utf-8"), before the
// handler's operation runs:
//   400 "Invalid URL: ..."                              path
//   400 "Failed to deserialize query string: ..."       query
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   503 "Failed to buffer the request body: too many bodies at once"
//       (with "Retry-After: 1"; the server's body budget is spent)
//   400 "Failed to buffer the request body: ..."        connection failed
//   400 "Failed to parse the request body as JSON: ..."
//   422 "Failed to deserialize the JSON body into the target type: ..."
// The statuses each reader can answer are listed below (`k...Refusals`),
// for the API document, which declares them for every operation that reads
// such an input.
#pragma once

#include <array>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/server/request.h"
#include "core/server/response.h"

namespace kelvo::server {

// What reading each kind of input can answer, in plain text.
inline constexpr std::array<std::uint16_t, 1> kPathRefusals{400};
inline constexpr std::array<std::uint16_t, 1> kQueryRefusals{400};
inline constexpr std::array<std::uint16_t, 3> kRawBodyRefusals{400, 413, 503};
inline constexpr std::array<std::uint16_t, 5> kJsonBodyRefusals{400, 413, 415, 422, 503};

// An input read from a request, or the answer refusing the request.
template <class T>
class Extract {
 public:
  Extract(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Extract(Response rejection) : v_(std::in_place_index<1>, std::move(rejection)) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  // The answer refusing the request; only when reading failed.
  Response rejection() && { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Response> v_;
};

// --- path -----------------------------------------------------------------

// The named path parameter, percent-decoded; 400 "Invalid URL: Invalid UTF-8
// in `{name}`" when the decoded bytes are not UTF-8.
Extract<std::string> path_param(const Request& req, std::string_view name);

// The named path parameter as a signed 64-bit integer.
Extract<std::int64_t> path_param_i64(const Request& req, std::string_view name);

// --- query ----------------------------------------------------------------

// Reads named query parameters into the caller's variables. Pairs are read
// in the order sent; the first failure is the answer: a value that does not
// parse ("{name}: {reason}"), a named parameter given twice ("duplicate
// field `{name}`"), then, after all pairs, a required one that is missing
// ("missing field `{name}`"). Names not declared are ignored.
//
//   std::optional<std::uint64_t> since;
//   Query q;
//   q.optional("since", since);
//   if (auto rejected = q.read(req)) co_return std::move(*rejected);
class Query {
 public:
  Query& required(std::string name, std::string& out);
  Query& required(std::string name, std::int64_t& out);
  Query& required(std::string name, std::uint64_t& out);
  Query& required(std::string name, bool& out);
  Query& optional(std::string name, std::optional<std::string>& out);
  Query& optional(std::string name, std::optional<std::int64_t>& out);
  Query& optional(std::string name, std::optional<std::uint64_t>& out);
  Query& optional(std::string name, std::optional<std::uint32_t>& out);
  Query& optional(std::string name, std::optional<bool>& out);

  // The rejection, or nothing when every declared parameter was read.
  std::optional<Response> read(const Request& req);

 private:
  struct Field {
    std::string name;
    bool required;
    // Parses and stores a value; answers the failure reason.
    std::function<std::optional<std::string>(const std::string&)> store;
    bool seen = false;
  };
  Query& add(std::string name, bool required,
             std::function<std::optional<std::string>(const std::string&)> store);
  std::vector<Field> fields_;
};

// The answer to a query string that does not fit: 400 with
// "Failed to deserialize query string: " and the reason.
Response query_rejection(std::string_view reason);

// Integer parsing with the reasons used in query and path rejections:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type". An optional leading '+' (and '-' for signed types).
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text);
std::variant<std::int64_t, std::string> parse_i64(std::string_view text);

// --- body -----------------------------------------------------------------

// True when the request carries a Content-Type header (an optional JSON body
// is present exactly then).
bool has_content_type(const Request& req);

// True when the media type is application/json or application/*+json.
bool is_json_content_type(std::string_view value);

// The whole body as bytes, within the request's body limit.
boost::asio::awaitable<Extract<std::string>> raw_body(Request& req);

// The body of a JSON request, as text still to be parsed: 415 unless the
// Content-Type names JSON, then as `raw_body`.
boost::asio::awaitable<Extract<std::string>> json_body_text(Request& req);

// The answers to a JSON body that is not well-formed (400) or that does not
// fit the record (422); `reason` is the reader's message with its position.
Response json_syntax_rejection(std::string_view reason);
Response json_data_rejection(std::string_view reason);

}  // namespace kelvo::server
