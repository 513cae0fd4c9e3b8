/*
 * Decides from the text alone whether a branch name is acceptable: whole-name checks run first,
 * then a pass over the bytes, then one over the slash-separated components.
 */
#include "core/git/branch_name.h"

namespace kelvo::git {

bool valid_branch_name(std::string_view name) {
  if (name.empty() || name == "HEAD" || name == "@" || name.front() == '-') return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be refused here as
    // control characters.
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
        return false;
      default:
        break;
    }
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    // Checked per component, so "a/.b" and "x.lock/y" fail too.
    if (component.starts_with('.') || component.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace kelvo::git
