/*
 * Builds a lower-case ASCII id from free text and, as a separate step over a list of ids the
 * caller supplies, numbers it until it is unique.
 */
#include "core/board/member_id.h"

#include <algorithm>

#include "base/unicode.h"

namespace kelvo::board {

std::string member_id(std::string_view requested, std::string_view name) {
  const std::string_view source = is_blank(requested) ? trim_white_space(name) : requested;
  std::string id;
  bool dash = false;  // a dash is owed before the next letter or digit
  for (std::size_t pos = 0; pos < source.size();) {
    const char32_t c = next_char(source, pos);
    char out = fold_latin_letter(c);
    // The bound comes before the cast: U+0141 cut down to a char would be 0x41 and pass for an A.
    if (out == 0 && c < 0x80) {
      const char ascii = static_cast<char>(c);
      if (ascii >= 'A' && ascii <= 'Z') out = static_cast<char>(ascii - 'A' + 'a');
      else if ((ascii >= 'a' && ascii <= 'z') || (ascii >= '0' && ascii <= '9')) out = ascii;
    }
    if (out == 0) {
      // Only noted here, so "--QA  Lead!" gives "qa-lead": nothing leads, runs collapse, and the
      // dash owed by "!" is never written.
      dash = !id.empty();
      continue;
    }
    if (dash) id += '-';
    dash = false;
    id += out;
  }
  return id.empty() ? std::string("teammate") : id;
}

std::string unique_member_id(const std::string& id, const std::vector<std::string>& taken) {
  auto is_taken = [&](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), candidate) != taken.end();
  };
  std::string candidate = id;
  // With "qa" and "qa-2" taken, "qa" becomes "qa-3".
  for (unsigned n = 2; is_taken(candidate); ++n) candidate = id + "-" + std::to_string(n);
  return candidate;
}

}  // namespace kelvo::board
