/*
 * Turns a request path into a response from a table of stored files. The path is looked up as
 * sent, then with ".gz" added, and a path without a dot falls back to index.html or a built-in
 * notice. A compressed hit goes out as stored or is inflated first, depending on the client's
 * Accept-Encoding.
 */
#include "core/ui/serve.h"

#include <zlib.h>

#include "core/server/media_type.h"

namespace kelvo::ui {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The command that builds this program with a web UI build embedded.
constexpr std::string_view kBuildCommand =
    "cmake -S . -B build -DKELVO_UI_DIR=/path/to/ui/dist && scripts/build";

}  // namespace

// Characters are mapped in one pass, so the ampersands of inserted entities are not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> gunzip(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left in the chunk, so the difference is what this round produced:
    // 20000 bytes of output may arrive as 16384 and then 3616.
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short
  }
  // The stream must reach its end and use up the input, so bytes after the gzip trailer make the
  // result nothing, just as a cut stream does. Empty input ends in Z_BUF_ERROR and fails here too.
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

server::Response asset_response(std::string_view path, std::string_view bytes) {
  server::Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(server::media_type(path)));
  bool hashed = path.size() > 6 && path.substr(0, 7) == "assets/";
  r.headers.add("cache-control", hashed ? std::string(kImmutable) : "no-cache");
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("referrer-policy", "no-referrer");
  r.body = std::string(bytes);
  return r;
}

server::Response gzip_response(std::string_view path, std::string_view gz, const server::Headers& headers) {
  auto accept = headers.first("accept-encoding");
  // A plain substring search that minds case: "x-gzip" matches and "GZIP" does not.
  bool takes_gzip = accept && server::is_visible_ascii(*accept) && accept->find("gzip") != std::string_view::npos;
  server::Response r;
  r.status = 200;
  if (takes_gzip) {
    r.body = std::string(gz);
  } else {
    auto plain = gunzip(gz);
    // This returns before any header is added, so a failed inflate carries no cache policy.
    if (!plain) return server::Response::empty(500);
    r.body = std::move(*plain);
  }
  r.headers.add("content-type", std::string(server::media_type(path)));
  r.headers.add("content-encoding", takes_gzip ? "gzip" : "identity");
  r.headers.add("cache-control", std::string(kImmutable));
  // The body depends on the request's Accept-Encoding, so a shared cache must keep the variants
  // apart.
  r.headers.add("vary", "accept-encoding");
  r.headers.add("x-content-type-options", "nosniff");
  return r;
}

server::Response missing_ui() {
  server::Response r;
  r.status = 200;
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.body = "<!doctype html><title>Kelvo</title><p>The web UI is not built. Run <code>" +
           html_escape(kBuildCommand) + "</code>.</p>";
  return r;
}

server::Response serve_asset(const Assets& assets, const server::Request& req) {
  // Stripping leaves "/" and "//" empty. The emptiness of `path` is tested again below, because
  // `rel` then holds "index.html", whose dot would otherwise lead to the 404.
  std::string_view path = req.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string rel = path.empty() ? std::string("index.html") : std::string(path);

  if (auto bytes = assets.get(rel)) return asset_response(rel, *bytes);
  if (auto gz = assets.get(rel + ".gz")) return gzip_response(rel, *gz, req.headers);
  // The root stands for the page itself: without a UI build it shows the
  // missing-UI page rather than a bare 404 for "index.html".
  if (!path.empty() && rel.find('.') != std::string::npos) return server::Response::empty(404);
  if (auto index = assets.get("index.html")) return asset_response("index.html", *index);
  return missing_ui();
}

server::Response serve_asset(const server::Request& req) { return serve_asset(embedded_assets(), req); }

}  // namespace kelvo::ui
