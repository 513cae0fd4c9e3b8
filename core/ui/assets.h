// The table of the web UI's files, fixed at build time.
//
// A CMake step (`kelvo_ui_assets` in this folder's CMakeLists.txt) turns a
// UI build folder into such a table: every file under its path relative to
// the folder, sorted by path, with scripts, stylesheets and text files of
// 1 KiB or more stored gzip-compressed under their name followed by ".gz".
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvo::ui {

struct Asset {
  std::string_view path;   // relative, forward slashes, no leading slash
  std::string_view bytes;  // as stored (compressed for ".gz" paths)
};

class Assets {
 public:
  // `entries` must be sorted by path and outlive the table.
  explicit Assets(std::span<const Asset> entries) : entries_(entries) {}

  // The stored bytes of `path`, if the table holds it. Backslashes in the
  // path are read as forward slashes; the match is exact and case-sensitive.
  std::optional<std::string_view> get(std::string_view path) const;

  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// The UI build embedded in this program (empty when the build was given
// none). Defined by the generated table that the program links.
const Assets& embedded_assets();

}  // namespace kelvo::ui
