#include "config/toml_error.h"

#include "config/line_col.h"

namespace kelvo::config {

std::string toml_error_text(std::string_view text, std::uint64_t line, std::uint64_t column,
                            std::string_view description) {
  std::string out = "TOML parse error at line " + std::to_string(line) + ", column " +
                    std::to_string(column) + "\n";
  std::size_t start = offset_of(text, line, 1);
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view shown = text.substr(start, end - start);
  if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);

  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  out += gutter + " |\n";
  out += number + " | ";
  out += shown;
  out += "\n";
  out += gutter + " | ";
  // Column 5 gives four spaces, so the caret lands in the fifth place; column 0 gives none, where
  // the unsigned subtraction would wrap.
  out.append(column > 0 ? column - 1 : 0, ' ');
  out += "^\n";
  out += description;
  out += "\n";
  return out;
}

}  // namespace kelvo::config
