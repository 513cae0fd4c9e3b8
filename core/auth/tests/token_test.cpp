/*
 * The token and origin helpers are tested here as plain functions, without a router or a database.
 * Tables of headers fix which token is picked when several are present or malformed, and lists of
 * hosts and origins fix what is accepted for port 4747. The cases near each boundary matter most,
 * since they show where matching is exact and where it is lenient.
 */
#include "core/auth/token.h"

#include <gtest/gtest.h>

#include "core/auth/origins.h"

namespace kelvo::auth {
namespace {

TEST(TokenHash, IsLowerHexSha256OfTheExactBytes) {
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(token_hash("ABC"), token_hash("abc"));
}

// Covers a difference in the last character, a shorter value that is a prefix of the other, and
// two empty values, which count as equal.
TEST(ConstantTimeEquals, ComparesWholeValues) {
  EXPECT_TRUE(constant_time_equals("abcd", "abcd"));
  EXPECT_FALSE(constant_time_equals("abcd", "abcD"));
  EXPECT_FALSE(constant_time_equals("abcd", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(BearerOrCookie, FindsThePresentedToken) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Absent and empty are different results: `nullopt` means no token was presented, while ""
    // means one was presented with nothing in it, as with "Bearer " or "kelvo_session=".
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer abc"}}, "abc"},
      {"bearer trimmed", {{"Authorization", "Bearer   abc \t"}}, "abc"},
      {"empty bearer", {{"Authorization", "Bearer "}}, ""},
      {"bearer wins over cookie", {{"Authorization", "Bearer a"}, {"Cookie", "kelvo_session=c"}}, "a"},
      {"lower-case scheme falls back to the cookie", {{"Authorization", "bearer a"}, {"Cookie", "kelvo_session=c"}}, "c"},
      {"other scheme", {{"Authorization", "Basic xyz"}}, std::nullopt},
      {"only the first authorization counts",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer b"}}, std::nullopt},
      {"non-ASCII authorization is ignored", {{"Authorization", "Bearer \xC3\xA9"}, {"Cookie", "kelvo_session=c"}}, "c"},
      {"cookie after another", {{"Cookie", "theme=dark; kelvo_session=tok; x=1"}}, "tok"},
      {"first kelvo_session wins", {{"Cookie", "kelvo_session=one;kelvo_session=two"}}, "one"},
      {"blank before the equals sign", {{"Cookie", "kelvo_session =tok"}}, std::nullopt},
      {"blank after the equals sign stays", {{"Cookie", "a=b;kelvo_session= tok"}}, " tok"},
      {"piece without equals is skipped", {{"Cookie", "flag; kelvo_session=t=u"}}, "t=u"},
      {"empty cookie value", {{"Cookie", "kelvo_session="}}, ""},
      {"other name", {{"Cookie", "kelvo_session2=x"}}, std::nullopt},
      {"non-ASCII cookie", {{"Cookie", "kelvo_session=\xFF"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    // The returned view points into `h`, so it has to be compared while `h` is still alive.
    EXPECT_EQ(bearer_or_cookie(h), c.token);
  }
}

TEST(HostAllowed, LoopbackNamesWithTheBoundPort) {
  // The port is compared as a number, which is why "+4747" and "04747" are accepted. Names ignore
  // case, and a name under `.localhost` counts as loopback.
  for (auto host : {"localhost:4747", "LOCALHOST:4747", "127.0.0.1:4747", "[::1]:4747", "app.localhost:4747",
                    "localhost:+4747", "A.LocalHost:04747"}) {
    EXPECT_TRUE(host_allowed(host, 4747)) << host;
  }
  // Leniency ends here: a port must be present and consist of digits after an optional plus, so
  // "4747x", " 4747" and a lone "+" fail. "evil-localhost" fails because only a dot may come
  // before the `localhost` ending.
  for (auto host : {"localhost", "localhost:80", "localhost:", "localhost:+", "127.0.0.2:4747",
                    "[::ffff:127.0.0.1]:4747", "localhost.:4747", "example.com:4747", "localhost:4747x",
                    "localhost:99999", "localhost: 4747", "", "evil-localhost:4747"}) {
    EXPECT_FALSE(host_allowed(host, 4747)) << host;
  }
}

TEST(OriginAllowed, TheCoreItselfAndTheDesktopShell) {
  for (auto origin : {"http://localhost:4747", "http://127.0.0.1:4747", "http://[::1]:4747"}) {
    EXPECT_TRUE(origin_allowed(origin, 4747)) << origin;
  }
  for (auto origin : kDesktopShellOrigins) EXPECT_TRUE(origin_allowed(origin, 4747)) << origin;
  for (auto origin : {"https://localhost:4747", "http://localhost", "HTTP://localhost:4747", "null", "",
                      "http://example.com:4747", "kelvo://localhost:4747", "http://kelvo.localhost:80"}) {
    EXPECT_FALSE(origin_allowed(origin, 4747)) << origin;
  }
  std::vector<std::string> extra = {"https://app.example"};
  EXPECT_TRUE(origin_allowed("https://app.example", 4747, extra));
  // Extra origins must match exactly, so one trailing slash is enough for a refusal.
  EXPECT_FALSE(origin_allowed("https://app.example/", 4747, extra));
}

}  // namespace
}  // namespace kelvo::auth
