/*
 * Checks the packed table of UI files and the responses built from it. Requests go through
 * serve_asset against a table packed from the fixture folder, and bodies are compared with the
 * source files read from disk, so packing and serving are tested together. Damaged and empty
 * tables are built by hand inside their tests.
 */
#include "core/ui/serve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>


namespace kelvo::ui {

// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another translation unit.
const Assets& fixture_assets();

namespace {

using server::Headers;
using server::Method;
using server::Request;
using server::Response;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string, not an error.
std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/core/ui/tests/fixture-ui/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one request to the fixture table. Without `accept_encoding` the header is left out
// altogether, which differs from sending it empty.
Response get(std::string target, std::optional<std::string> accept_encoding = std::nullopt,
             Method m = Method::Get) {
  Request req(m, std::move(target));
  if (accept_encoding) req.headers.add("Accept-Encoding", *accept_encoding);
  return serve_asset(fixture_assets(), req);
}

// Comparing the whole list fixes the order of the headers and also catches an extra one.
std::vector<std::pair<std::string, std::string>> header_list(const Response& r) {
  return r.headers.fields();
}

TEST(Pack, StoresScriptsStylesAndTextsCompressedWhenWorthIt) {
  std::vector<std::string> paths;
  for (const auto& a : fixture_assets().entries()) paths.emplace_back(a.path);
  std::vector<std::string> want = {
      "NOTICES.txt.gz",
      "assets/chunk-small.js",  // under 1 KiB: kept plain
      "assets/index-4f2a9c.css.gz",
      "assets/index-8d1e7b.js.gz",
      "assets/mono-latin.woff2",
      "favicon.svg",
      "index.html",
  };
  // The order matters as much as the names: lookup is a binary search over byte order, in which
  // the capital N of NOTICES sorts before the lower-case names.
  EXPECT_EQ(paths, want);
  auto gz = fixture_assets().get("assets/index-8d1e7b.js.gz");
  ASSERT_TRUE(gz);
  // Deterministic: no time stamp in the gzip header.
  EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");
  // Bytes 4 to 7 of a gzip header hold the modification time.
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(gunzip(*gz), fixture_file("assets/index-8d1e7b.js"));
  EXPECT_TRUE(fixture_assets().get("assets\\index-8d1e7b.js.gz"));
  EXPECT_FALSE(fixture_assets().get("ASSETS/index-8d1e7b.js.gz"));
}

TEST(ServeAsset, ThePageAndPlainFiles) {
  Response index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, fixture_file("index.html"));
  std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "text/html"},
      {"cache-control", "no-cache"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  // The page must be revalidated on use, since its name stays the same from one UI build to the
  // next.
  EXPECT_EQ(header_list(index), want);

  // Every path without a dot is the application's page, for any method.
  for (auto target : {"/sessions/abc", "/api/v1/no-such-endpoint", "//", "/index"}) {
    // None of these targets has a dot. "//" loses both slashes and becomes index.html directly,
    // while the others miss both lookups and fall back to the page.
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).body, index.body);
  }
  EXPECT_EQ(get("/sessions/abc", std::nullopt, Method::Post).body, index.body);
  EXPECT_EQ(get("//index.html").body, index.body);

  Response icon = get("/favicon.svg");
  EXPECT_EQ(icon.headers.first("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.headers.first("cache-control"), "no-cache");

  Response small = get("/assets/chunk-small.js");
  EXPECT_EQ(small.headers.first("content-type"), "text/javascript");
  EXPECT_EQ(small.headers.first("cache-control"), "public, max-age=31536000, immutable");
  // The small script is stored plain, so it takes the asset_response path, which adds no
  // content-encoding.
  EXPECT_FALSE(small.headers.contains("content-encoding"));

  EXPECT_EQ(get("/assets/mono-latin.woff2").headers.first("content-type"), "font/woff2");
}

TEST(ServeAsset, MissingFilesWithADotAre404) {
  for (auto target : {"/missing.png", "/assets%2Findex.html", "/assets/none.js", "/a.b/c"}) {
    // The dot may be anywhere in the path, as in "/a.b/c". "%2F" is not decoded, so that target
    // names no entry even though it looks like a folder and a file.
    SCOPED_TRACE(target);
    Response r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(ServeAsset, CompressedFilesFollowTheClientsAcceptEncoding) {
  const std::string script = fixture_file("assets/index-8d1e7b.js");
  const std::string stored(*fixture_assets().get("assets/index-8d1e7b.js.gz"));
  // `gzip` tells whether the stored bytes are expected back, or else the inflated script.
  struct Case {
    std::optional<std::string> accept;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"gzip;q=0", true},  // quality values are not read
      {"br, x-gzip", true},
      {"GZIP", false},
      {"deflate", false},
      {std::string("gzip\x80"), false},  // not visible ASCII: as if absent
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(none)"));
    Response r = get("/assets/index-8d1e7b.js", c.accept);
    EXPECT_EQ(r.status, 200);
    // Both variants are checked against known bytes, so a body that disagrees with its
    // content-encoding fails here.
    EXPECT_EQ(r.body, c.gzip ? stored : script);
    std::vector<std::pair<std::string, std::string>> want = {
        {"content-type", "text/javascript"},
        {"content-encoding", c.gzip ? "gzip" : "identity"},
        {"cache-control", "public, max-age=31536000, immutable"},
        {"vary", "accept-encoding"},
        {"x-content-type-options", "nosniff"},
    };
    EXPECT_EQ(header_list(r), want);
  }
  // Compressed files outside assets/ are immutable too.
  Response notices = get("/NOTICES.txt");
  // No Accept-Encoding is sent, so the text comes back inflated.
  EXPECT_EQ(notices.body, fixture_file("NOTICES.txt"));
  EXPECT_EQ(notices.headers.first("content-type"), "text/plain");
  EXPECT_EQ(notices.headers.first("cache-control"), "public, max-age=31536000, immutable");

  // Asked for by its stored name, the file is served as stored.
  Response raw = get("/assets/index-8d1e7b.js.gz", "gzip");
  // The first lookup already finds the ".gz" name, so the answer comes from asset_response: the
  // archive is the file itself, with no content-encoding and no vary.
  EXPECT_EQ(raw.body, stored);
  std::vector<std::pair<std::string, std::string>> want = {
      {"content-type", "application/gzip"},
      {"cache-control", "public, max-age=31536000, immutable"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  EXPECT_EQ(header_list(raw), want);
}

TEST(ServeAsset, DamagedCompressedFileIs500) {
  std::string good(*fixture_assets().get("assets/index-8d1e7b.js.gz"));
  std::string bad_crc = good;
  // The last eight bytes are the CRC-32 and then the length, four bytes each, so the sixth byte
  // from the end lies in the CRC. The compressed data stays intact and only the checksum fails.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  // Half the stream never reaches its end marker, so the input runs out while inflating.
  std::string cut = good.substr(0, good.size() / 2);
  for (const auto& bytes : {bad_crc, cut, std::string("not gzip")}) {
    const Asset entries[] = {{"app.js.gz", bytes}};
    // The table holds only views, so `bytes` and `entries` must stay alive until the last request
    // of this round.
    Assets assets{std::span<const Asset>(entries)};
    Response plain = serve_asset(assets, Request(Method::Get, "/app.js"));
    EXPECT_EQ(plain.status, 500);
    EXPECT_TRUE(plain.body.empty());
    // A client taking gzip gets the stored bytes unchecked.
    Request gz(Method::Get, "/app.js");
    gz.headers.add("accept-encoding", "gzip");
    EXPECT_EQ(serve_asset(assets, gz).status, 200);
  }
}

TEST(ServeAsset, WithoutAPageTheUiIsMissing) {
  Assets none{std::span<const Asset>()};
  Response r = serve_asset(none, Request(Method::Get, "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8");
  // rfind from position 0 can match only at the start, which makes this a prefix test; the last 12
  // characters are checked next.
  EXPECT_EQ(r.body.rfind("<!doctype html><title>Kelvo</title><p>The web UI is not built. Run <code>", 0), 0u);
  EXPECT_EQ(r.body.substr(r.body.size() - 12), "</code>.</p>");
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  // A path without a dot ends at the same notice, while a path with one gets 404 first. That
  // includes index.html when it is asked for by name, unlike "/".
  EXPECT_EQ(serve_asset(none, Request(Method::Get, "/sessions/x")).body, r.body);
  EXPECT_EQ(serve_asset(none, Request(Method::Get, "/x.png")).status, 404);
  EXPECT_EQ(serve_asset(none, Request(Method::Get, "/index.html")).status, 404);
}

TEST(HtmlEscape, EscapesMarkupButNotApostrophes) {
  EXPECT_EQ(html_escape("a&b<\"c\">"), "a&amp;b&lt;&quot;c&quot;&gt;");
  // An entity already in the text is not recognised: its ampersand is escaped like any other.
  EXPECT_EQ(html_escape("it's &amp;"), "it's &amp;amp;");
}

}  // namespace
}  // namespace kelvo::ui
