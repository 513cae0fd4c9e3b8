#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace kelvo {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kelvo
