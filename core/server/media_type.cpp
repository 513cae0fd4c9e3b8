/*
 * Finds a media type by cutting the extension out of a path, lowercasing it and searching a
 * constant table by bisection. The table must stay sorted by extension and its keys in lower case,
 * or the search can miss entries. The returned views refer to string literals, so they stay valid
 * for the whole run.
 */
#include "core/server/media_type.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kelvo::server {
namespace {

// Sorted by extension; the usual first type of each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kTypes{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string_view media_type(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, so `.css` gets the default, while `archive.tar.gz`
  // continues with `gz`. A name ending in a dot passes this test with an empty extension, which
  // the table does not hold.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& entry, const std::string& e) { return entry.first < e; });
  // The search yields the first entry not less than the extension, which need not be equal: `jpe`
  // lands on `jpeg` and must be refused here.
  if (it == kTypes.end() || it->first != ext) return kDefault;
  return it->second;
}

}  // namespace kelvo::server
