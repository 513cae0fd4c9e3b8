/*
 * Decides from the text alone whether a relative path stays below the folder it will be joined to.
 * safe_relative lets check_path_text judge the raw text first, then looks at the leading
 * character, then walks the pieces between slashes; the first rule broken ends the check. A
 * refusal carries the path through quote_debug, so control characters reach the message as
 * escapes.
 */
#include "core/git/safe_relative.h"

#include <cstdio>

#include "base/path_text.h"

namespace kelvo::git {

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto hex_escape = [&out](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex_escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters, encoded in UTF-8 as C2 80..C2 9F.
      hex_escape(static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<std::filesystem::path> safe_relative(std::string_view path) {
  if (auto text = check_path_text(path); !text) return std::move(text).error();
  auto refuse = [path]() { return Error::invalid("invalid path " + quote_debug(path)); };
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return refuse();
  // Components split at "/": empty pieces (repeated or trailing separators)
  // are no component; "." counts only at the very start, where it refuses.
  std::size_t start = 0;
  bool first = true;
  // The test is <= because "a/" leaves start at 2, its size, for one last empty piece; end + 1
  // then gives 3 and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "..") return refuse();
    if (piece == "." && first) return refuse();
    first = false;
    start = end + 1;
  }
  return std::filesystem::path(std::string(path));
}

}  // namespace kelvo::git
