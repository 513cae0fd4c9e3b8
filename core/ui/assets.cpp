#include "core/ui/assets.h"

#include <algorithm>
#include <string>

namespace kelvo::ui {

std::optional<std::string_view> Assets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  if (it == entries_.end() || it->path != key) return std::nullopt;
  return it->bytes;
}

}  // namespace kelvo::ui
