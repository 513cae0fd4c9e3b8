/*
 * Tests how request parts become typed values: percent and form decoding, integers, path and query
 * parameters, and JSON bodies. Requests are built by hand, without a socket, and `run_sync` runs
 * the coroutines that read bodies. An extractor yields either the value or a ready `Response`, so
 * the failure cases check the status and the exact text a client would get. The last test sends
 * the body through a `Router` with a limit layer instead of calling the extractor directly.
 */
#include "core/server/extract.h"

#include <gtest/gtest.h>

#include "core/server/percent.h"
#include "core/server/tests/run_sync.h"

namespace kelvo::server {
namespace {

using testing::run_sync;

// A `%` without two hex digits after it is kept as it stands, so `%zz%4` survives. `+` means a
// space in forms only, and `%2B` still gives a literal plus there.
TEST(Percent, DecodesPathsAndForms) {
  EXPECT_EQ(percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
  // Form decoding replaces a byte that is not UTF-8 with U+FFFD (EF BF BD); `path_param` refuses
  // such input instead.
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");
  // The empty piece in `&&` yields no pair, but an empty name (`=z`) does. Only the first `=`
  // splits, so `c=x=y` has the value `x=y`.
  auto pairs = parse_form("a=1&&b&c=x=y&=z&d=%20");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "z"}, {"d", " "}};
  EXPECT_EQ(pairs, want);
}

// Sets the parameters directly, so no route has to match first. The values go in still
// percent-encoded, because `path_param` does the decoding.
Request with_params(PathParams params) {
  Request r(Method::Get, "/x");
  r.params = std::move(params);
  return r;
}

TEST(PathParam, DecodesAndRefusesInvalidUtf8) {
  auto req = with_params({{"id", "a%20b"}, {"bad", "%FF%FE"}, {"seq", "12"}, {"word", "x1"}});
  EXPECT_EQ(*path_param(req, "id"), "a b");

  auto bad = path_param(req, "bad");
  ASSERT_FALSE(bad);
  Response r = std::move(bad).rejection();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `bad`");
  EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");

  EXPECT_EQ(*path_param_i64(req, "seq"), 12);
  auto word = path_param_i64(req, "word");
  ASSERT_FALSE(word);
  EXPECT_EQ(std::move(word).rejection().status, 400);
}

// The result is a variant: index 0 holds the number, index 1 the reason. The index is asserted
// before each `std::get` in the loop, since asking for the wrong alternative throws.
TEST(Numbers, ParseWithTheStandardReasons) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* reason;
  };
  const Case cases[] = {
      {"5", 5, ""},
      {"+5", 5, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_u64(c.text);
    if (c.value) {
      ASSERT_EQ(r.index(), 0u);
      EXPECT_EQ(std::get<0>(r), *c.value);
    } else {
      ASSERT_EQ(r.index(), 1u);
      EXPECT_EQ(std::get<1>(r), c.reason);
    }
  }
  // The two ends of the signed range: the minimum itself parses, while one step past either end
  // fails with its own reason, too small or too large.
  EXPECT_EQ(std::get<0>(parse_i64("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(std::get<1>(parse_i64("-9223372036854775809")), "number too small to fit in target type");
  EXPECT_EQ(std::get<1>(parse_i64("9223372036854775808")), "number too large to fit in target type");
}

// Parameters are judged in the order sent, and a missing required one is reported only if nothing
// failed before. A repeated name is refused before its value is parsed, so `since=5&since=x`
// reports the duplicate and not the bad digit.
TEST(Query, ReadsNamedParametersInOrder) {
  struct Case {
    const char* target;
    const char* rejection;  // "" when accepted
    std::optional<std::uint64_t> since;
    std::string code;
  };
  // Values are form-decoded before they are parsed: `since=%2B5` becomes `+5` and reads as 5,
  // whereas `since=+5` becomes ` 5` and fails on the space. Names are case-sensitive, so `Since=9`
  // is an unknown parameter and is ignored, not a duplicate.
  const Case cases[] = {
      {"/x?code=abc", "", std::nullopt, "abc"},
      {"/x?code=a%2Bb+c&since=%2B5&Since=9&other=1", "", 5, "a+b c"},
      {"/x?code=&since=0", "", 0, ""},
      {"/x?since=5", "Failed to deserialize query string: missing field `code`", 5, ""},
      {"/x", "Failed to deserialize query string: missing field `code`", std::nullopt, ""},
      {"/x?code=a&code=a", "Failed to deserialize query string: duplicate field `code`", std::nullopt, "a"},
      {"/x?code=a&since=+5", "Failed to deserialize query string: since: invalid digit found in string",
       std::nullopt, "a"},
      {"/x?code=a&since", "Failed to deserialize query string: since: cannot parse integer from empty string",
       std::nullopt, "a"},
      // The first failure in the order sent decides.
      {"/x?since=x&since=5", "Failed to deserialize query string: since: invalid digit found in string",
       std::nullopt, ""},
      {"/x?since=5&since=x", "Failed to deserialize query string: duplicate field `since`", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Declared anew for each case, so that a value read in one row cannot pass for the result of
    // the next.
    std::string code;
    std::optional<std::uint64_t> since;
    Query q;
    q.required("code", code).optional("since", since);
    auto rejected = q.read(Request(Method::Get, c.target));
    if (*c.rejection) {
      ASSERT_TRUE(rejected);
      EXPECT_EQ(rejected->status, 400);
      EXPECT_EQ(rejected->body, c.rejection);
    } else {
      // The streamed message is evaluated only when the assertion fails, which is when `rejected`
      // holds a response to read.
      ASSERT_FALSE(rejected) << rejected->body;
      EXPECT_EQ(since, c.since);
      EXPECT_EQ(code, c.code);
    }
  }
}

// Case and parameters such as `charset` don't matter. Besides `application/json`, an
// `application/` type ending in `+json` counts, but only with a name before the suffix, so
// `application/+json` is refused.
TEST(Body, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+json", true},
      {"application/+json", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

// A `content_type` of nullopt leaves the header out altogether, which is a different case from an
// empty value.
Extract<std::string> read_json(std::optional<std::string> content_type, std::string body, std::size_t limit) {
  Request req(Method::Post, "/x");
  if (content_type) req.headers.add("Content-Type", *content_type);
  req.set_body(fixed_body(std::move(body)));
  req.body_limit = limit;
  return run_sync(json_body_text(req));
}

// The limit is inclusive: with a limit of 2, the two bytes `{}` pass and three bytes give 413. The
// refused types carry 10 bytes against the same limit, so both checks would fail, and the 415
// shows that the type is checked first.
TEST(Body, ChecksTheContentTypeBeforeTheLimit) {
  auto ok = read_json("application/json", "{}", 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");

  auto over = read_json("application/json", "{} ", 2);
  ASSERT_FALSE(over);
  Response r = std::move(over).rejection();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");

  for (auto ct : {std::optional<std::string>(), std::optional<std::string>("text/plain")}) {
    auto refused = read_json(ct, std::string(10, 'x'), 2);
    ASSERT_FALSE(refused);
    Response u = std::move(refused).rejection();
    EXPECT_EQ(u.status, 415);
    EXPECT_EQ(u.body, "Expected request with `Content-Type: application/json`");
  }
}

// A second read is refused; it does not succeed with an empty string.
TEST(Body, IsConsumedByTheFirstRead) {
  Request req(Method::Post, "/x");
  req.set_body(fixed_body("abc"));
  auto first = run_sync(raw_body(req));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abc");
  EXPECT_FALSE(run_sync(raw_body(req)));
}

}  // namespace
}  // namespace kelvo::server

// --- JSON bodies into records -------------------------------------------------

#include "core/server/json_body.h"

namespace kelvo::server {
namespace {

// `title` has no entry in the spec's `fields`, so it is required and `{}` fails. Error texts use
// the spec's name, `RenameSession`, not the C++ one.
struct Rename {
  std::string title;
};
BOOST_DESCRIBE_STRUCT(Rename, (), (title))
json::RecordSpec record_spec(const Rename*) { return {.name = "RenameSession"}; }

// Both members are marked `defaulted`, so a body may leave them out and they stay false.
struct Flags {
  bool delete_branch = false;
  bool discard_changes = false;
};
BOOST_DESCRIBE_STRUCT(Flags, (), (delete_branch, discard_changes))
json::RecordSpec record_spec(const Flags*) {
  return {.name = "ArchiveRequest",
          .fields = {{.member = "delete_branch", .defaulted = true}, {.member = "discard_changes", .defaulted = true}}};
}

// The limit is 26 MiB, far above these bodies, so a failure comes from the content type or the
// JSON and not from the size.
Request json_request(std::optional<std::string> content_type, std::string body) {
  Request req(Method::Post, "/x");
  if (content_type) req.headers.add("content-type", *content_type);
  req.set_body(fixed_body(std::move(body)));
  req.body_limit = 27262976;
  return req;
}

// Text that is not valid JSON gives 400; valid JSON that doesn't fit the record gives 422. Unknown
// fields are skipped, and an array fills the members by position, so `["x"]` sets `title`.
TEST(JsonBody, SortsFailuresIntoStatuses) {
  struct Case {
    const char* body;
    unsigned status;     // 200 when read
    const char* prefix;  // of the rejection text
  };
  const Case cases[] = {
      {R"({"title":"x"})", 200, ""},
      {R"({"title":"x","extra":[1,{"a":null}]})", 200, ""},
      {R"(["x"])", 200, ""},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 2"},
      {R"({"title":"x","title":"y"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `title`"},
      {R"({"title":5})", 422, "Failed to deserialize the JSON body into the target type: title: invalid type: integer `5`, expected a string"},
      {"null", 422, "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct RenameSession"},
      {"[]", 422, "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct RenameSession with 1 element"},
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"title":"x"} trailing)", 400, "Failed to parse the request body as JSON: trailing characters"},
      {R"({"title":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = json_request("application/json", c.body);
    auto got = testing::run_sync(json_body<Rename>(req));
    if (c.status == 200) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->title, "x");
    } else {
      ASSERT_FALSE(got);
      Response r = std::move(got).rejection();
      EXPECT_EQ(r.status, c.status);
      // `rfind` from position 0 can match only at the start, so this is a prefix test and a row
      // may leave out the tail of the message, such as its line and column.
      EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
      EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// Without a content type the result is an empty optional and the body stays unread, even when it
// is not JSON. Once the header is present the rules are those of a required body: 400 for bad
// JSON, 415 for another type.
TEST(JsonBody, OptionalBodyDependsOnTheContentTypeAlone) {
  auto none = json_request(std::nullopt, "not json at all");
  auto absent = testing::run_sync(optional_json_body<Flags>(none));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(none.body_consumed());

  auto array = json_request("application/json", "[true]");
  auto flags = testing::run_sync(optional_json_body<Flags>(array));
  // Two layers are checked: the extraction succeeded, and it found a body.
  ASSERT_TRUE(flags && flags->has_value());
  EXPECT_TRUE((*flags)->delete_branch);
  EXPECT_FALSE((*flags)->discard_changes);

  auto bad = json_request("application/json", "not json");
  auto refused = testing::run_sync(optional_json_body<Flags>(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::move(refused).rejection().status, 400);

  auto text = json_request("text/plain", "{}");
  auto wrong = testing::run_sync(optional_json_body<Flags>(text));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(std::move(wrong).rejection().status, 415);
}

}  // namespace
}  // namespace kelvo::server

namespace kelvo::server {
namespace {

// The handler names no limit of its own, so the 413 shows that the one set by the layer reaches
// `json_body_text` through the request.
TEST(BodyLimit, TheLayersLimitIsWhatAHandlerMayRead) {
  EXPECT_EQ(kBodyLimit, 27262976u);
  Router<int> r;
  r.route("/x", {{Method::Post,
                  [](int, Request& req) -> boost::asio::awaitable<Response> {
                    auto body = co_await json_body_text(req);
                    if (!body) co_return std::move(body).rejection();
                    co_return Response::text(200, std::to_string(body->size()));
                  },
                  std::nullopt}});
  r.layer(body_limit(kBodyLimit));
  Service app = r.with_state(0);
  // The boundary from both sides: 27262976 bytes are read, one more is refused.
  for (std::size_t size : {kBodyLimit, kBodyLimit + 1}) {
    Request req(Method::Post, "/x");
    req.headers.add("content-type", "application/json");
    // Spaces are not a JSON value, but `json_body_text` checks only type and size and returns the
    // text unparsed.
    req.set_body(fixed_body(std::string(size, ' ')));
    Response res = testing::run_sync(app(req));
    if (size == kBodyLimit) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, std::to_string(kBodyLimit));
    } else {
      EXPECT_EQ(res.status, 413);
      EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

}  // namespace
}  // namespace kelvo::server
