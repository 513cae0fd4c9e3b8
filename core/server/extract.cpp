/*
 * Turns parts of a request into typed values, or into the plain-text response that refuses it.
 * Path parameters are percent-decoded and checked as UTF-8, and integers go through the same
 * parsers that the query uses. A Query first collects fields through its required and optional
 * overloads, each with a closure that parses into the caller's variable; read then walks the query
 * string and runs the closure of each matching field. The body readers await the bytes and map
 * each kind of BodyError to a status, with the JSON variant looking at Content-Type first.
 */
#include "core/server/extract.h"

#include <limits>

#include "base/utf8.h"
#include "core/server/percent.h"

namespace kelvo::server {

// --- path -----------------------------------------------------------------

Extract<std::string> path_param(const Request& req, std::string_view name) {
  auto raw = req.param(name);
  if (!raw) {
    // A handler asking for a parameter its route does not capture is a bug
    // of the route table, reported like any unreadable path.
    return Response::text(500, "Invalid URL: no parameter `" + std::string(name) + "`");
  }
  // The UTF-8 check has to follow decoding: `%FF` is plain ASCII until it becomes the byte 0xFF,
  // which valid UTF-8 cannot contain.
  std::string decoded = percent_decode(*raw);
  if (!is_valid_utf8(decoded)) {
    return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
  }
  return decoded;
}

Extract<std::int64_t> path_param_i64(const Request& req, std::string_view name) {
  auto text = path_param(req, name);
  // The rejection is passed on unchanged, so an uncaptured parameter stays a 500 and bad UTF-8
  // keeps its own message.
  if (!text) return std::move(text).rejection();
  auto parsed = parse_i64(*text);
  if (auto* v = std::get_if<std::int64_t>(&parsed)) return *v;
  return Response::text(400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" +
                                 *text + "` to a `i64`");
}

// --- numbers --------------------------------------------------------------

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Magnitude of a digit string, or the reason it is not one.
std::variant<std::uint64_t, std::string> digits(std::string_view text, std::uint64_t max,
                                                const char* overflow) {
  // The callers answer a wholly empty text themselves, so this is reached when nothing follows a
  // sign: `+` counts as an invalid digit, not as an empty string.
  if (text.empty()) return std::string(kInvalidDigit);
  std::uint64_t v = 0;
  // An overflow is remembered instead of returned at once, so that a bad character further on
  // still decides the reason: a far too long number ending in `x` is an invalid digit, not too
  // large.
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string(kInvalidDigit);
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing the left side, which could wrap. With max
    // 4294967295 and v 429496729, the digit 6 gives the bound 429496728, so it is over; the digit
    // 5 gives 429496729 and still fits.
    if (!over && (v > (max - d) / 10)) over = true;
    if (!over) v = v * 10 + d;
  }
  if (over) return std::string(overflow);
  return v;
}

}  // namespace

std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  return digits(text, std::numeric_limits<std::uint64_t>::max(), kTooLarge);
}

std::variant<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::string(kEmpty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one, so the magnitude may be 2^63
  // after a minus sign but only 2^63 - 1 otherwise.
  auto mag = digits(text, negative ? kMax + 1 : kMax, negative ? kTooSmall : kTooLarge);
  if (auto* err = std::get_if<std::string>(&mag)) return *err;
  auto m = std::get<std::uint64_t>(mag);
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so it is mapped to the
  // minimum directly.
  if (negative) return m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
  return static_cast<std::int64_t>(m);
}

// --- query ----------------------------------------------------------------

Response query_rejection(std::string_view reason) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(reason));
}

namespace {

// Builds the closure a Field keeps: it writes the target only when parsing succeeds, and otherwise
// answers the reason. It holds `out` by reference, so the caller's variable must still exist when
// the Query is read.
template <class T, class Parse>
std::function<std::optional<std::string>(const std::string&)> store_into(T& out, Parse parse) {
  return [&out, parse](const std::string& text) -> std::optional<std::string> {
    auto parsed = parse(text);
    // The result is told apart by index because as_text returns a variant holding std::string
    // twice, where access by type would not compile.
    if (parsed.index() == 1) return std::get<1>(parsed);
    out = std::get<0>(parsed);
    return std::nullopt;
  };
}

std::variant<bool, std::string> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::string("provided string was not `true` or `false`");
}

std::variant<std::string, std::string> as_text(const std::string& text) {
  return std::variant<std::string, std::string>(std::in_place_index<0>, text);
}

// The 32-bit limit is enforced inside digits, so the narrowing cast at the end cannot lose bits.
std::variant<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::string(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  auto v = digits(text, std::numeric_limits<std::uint32_t>::max(), kTooLarge);
  if (v.index() == 1) return std::get<1>(v);
  return static_cast<std::uint32_t>(std::get<0>(v));
}

}  // namespace

Query& Query::add(std::string name, bool required,
                  std::function<std::optional<std::string>(const std::string&)> store) {
  fields_.push_back(Field{std::move(name), required, std::move(store)});
  return *this;
}

Query& Query::required(std::string name, std::string& out) {
  return add(std::move(name), true, store_into(out, as_text));
}
Query& Query::required(std::string name, std::int64_t& out) {
  return add(std::move(name), true, store_into(out, parse_i64));
}
Query& Query::required(std::string name, std::uint64_t& out) {
  return add(std::move(name), true, store_into(out, parse_u64));
}
Query& Query::required(std::string name, bool& out) {
  return add(std::move(name), true, store_into(out, parse_bool));
}
Query& Query::optional(std::string name, std::optional<std::string>& out) {
  return add(std::move(name), false, store_into(out, as_text));
}
Query& Query::optional(std::string name, std::optional<std::int64_t>& out) {
  return add(std::move(name), false, store_into(out, parse_i64));
}
Query& Query::optional(std::string name, std::optional<std::uint64_t>& out) {
  return add(std::move(name), false, store_into(out, parse_u64));
}
Query& Query::optional(std::string name, std::optional<std::uint32_t>& out) {
  return add(std::move(name), false, store_into(out, parse_u32));
}
Query& Query::optional(std::string name, std::optional<bool>& out) {
  return add(std::move(name), false, store_into(out, parse_bool));
}

// Meant for one call per Query, since `seen` is not reset: a second call would refuse a parameter
// found by the first as a duplicate. A target whose parameter was not sent keeps its value, and
// targets stored before a failing pair stay written.
std::optional<Response> Query::read(const Request& req) {
  for (const auto& [name, value] : parse_form(req.query().value_or(""))) {
    for (auto& f : fields_) {
      if (f.name != name) continue;
      // Tested before parsing, so `since=1&since=x` is answered as a duplicate and not as an
      // invalid digit.
      if (f.seen) return query_rejection("duplicate field `" + name + "`");
      f.seen = true;
      if (auto err = f.store(value)) return query_rejection(name + ": " + *err);
    }
  }
  for (const auto& f : fields_) {
    if (f.required && !f.seen) return query_rejection("missing field `" + f.name + "`");
  }
  return std::nullopt;
}

// --- body -----------------------------------------------------------------

bool has_content_type(const Request& req) { return req.headers.contains("content-type"); }

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  // Without a `;` the whole value is taken; `application/json ; charset=utf-8` is cut to
  // `application/json ` and then trimmed.
  auto essence = value.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!ascii_iequals(type, "application") || subtype.empty()) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // The subtype must be longer than the suffix, so `application/problem+json` passes and a bare
  // `application/+json` does not.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

boost::asio::awaitable<Extract<std::string>> raw_body(Request& req) {
  auto body = co_await req.read_body();
  if (auto* bytes = std::get_if<std::string>(&body)) co_return std::move(*bytes);
  const auto& err = std::get<BodyError>(body);
  if (err.kind == BodyError::Kind::TooLarge) {
    co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (err.kind == BodyError::Kind::Busy) {
    Response busy = Response::text(503, "Failed to buffer the request body: too many bodies at once");
    busy.headers.add("retry-after", "1");
    co_return busy;
  }
  co_return Response::text(400, "Failed to buffer the request body: " + err.reason);
}

boost::asio::awaitable<Extract<std::string>> json_body_text(Request& req) {
  auto ct = req.headers.first("content-type");
  // Refusing here comes before raw_body, so a body of the wrong type is not read by this function.
  if (!ct || !is_json_content_type(*ct)) {
    co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  co_return co_await raw_body(req);
}

Response json_syntax_rejection(std::string_view reason) {
  return Response::text(400, "Failed to parse the request body as JSON: " + std::string(reason));
}

Response json_data_rejection(std::string_view reason) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                 std::string(reason));
}

}  // namespace kelvo::server
