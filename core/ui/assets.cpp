#include "core/ui/assets.h"

#include <algorithm>
#include <string>

namespace kelvo::ui {

std::optional<std::string_view> Assets::get(std::string_view path) const {
  // A copy only for the rare path that holds backslashes.
  std::string key;
  if (path.find('\\') != std::string_view::npos) {
    key.assign(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    path = key;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

}  // namespace kelvo::ui
