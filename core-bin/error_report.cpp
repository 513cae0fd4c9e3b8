/*
 * Builds the text for a failed command from an error's chain, which is stored innermost first and
 * so is read backwards.
 */
#include "core-bin/error_report.h"

#include <cstdio>

namespace kelvo::corebin {

namespace {

// `text` with every line after the first indented by `indent` spaces.
std::string continue_lines(const std::string& text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string error_report(const Error& error) {
  const auto& chain = error.chain();  // innermost first
  std::string out = error.top();
  if (chain.size() < 2) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n    " + continue_lines(chain[0], 4);
    return out;
  }
  std::size_t index = 0;
  // Starts past the outermost message, already printed on top: a chain of a, b, c gives c, then
  // `0: b` and `1: a`.
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it, ++index) {
    char number[16];
    std::snprintf(number, sizeof number, "%5zu: ", index);
    out += '\n';
    out += number;
    out += continue_lines(*it, 7);
  }
  return out;
}

}  // namespace kelvo::corebin
