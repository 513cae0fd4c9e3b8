// Serving the embedded web UI: the answer to `/` and to every path that no
// route matches, for any method, with no token needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/server/request.h"
#include "core/server/response.h"
#include "core/ui/assets.h"

namespace kelvo::ui {

// Answers from `assets`, first match wins: the path as sent (no decoding,
// leading slashes stripped, empty meaning index.html) as stored; the same
// path stored compressed; 404 for a path with a dot; the application's page
// (index.html); `missing_ui`.
server::Response serve_asset(const Assets& assets, const server::Request& req);
// The same from the embedded table.
server::Response serve_asset(const server::Request& req);

// 200 with a file served as stored, with its media type and cache policy.
server::Response asset_response(std::string_view path, std::string_view bytes);

// 200 with a compressed file: the stored bytes for a client that takes
// gzip, else the inflated bytes; 500 with an empty body when inflating
// fails. `path` is the requested path, without ".gz".
server::Response gzip_response(std::string_view path, std::string_view gz, const server::Headers& headers);

// The page shown when the table holds no index.html.
server::Response missing_ui();

// `text` escaped for HTML: & < > and " (apostrophes are left alone).
std::string html_escape(std::string_view text);

// The bytes of a gzip stream, its header and trailer (CRC-32, length)
// checked; nothing when the stream is damaged or incomplete.
std::optional<std::string> gunzip(std::string_view gz);

}  // namespace kelvo::ui
