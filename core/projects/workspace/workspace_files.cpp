/*
 * Builds a workspace's folder name and the text of its first files purely in memory; writing them
 * is left to the caller. The folder name is rebuilt character by character from the decoded name.
 * Both TOML values pass through one escaping function, so a quote or line break in them cannot end
 * the string early, while the readme takes the name unescaped.
 */
#include "core/projects/workspace/workspace_files.h"

#include <utf8proc.h>

#include <cstdio>

#include "base/unicode.h"

namespace kelvo::projects {
namespace {

bool is_letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string workspace_folder_name(std::string_view name) {
  std::string out;
  bool pending_hyphen = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = next_char(name, pos);
    if (c == U'_' || is_letter_or_digit(c)) {
      // The hyphen waits for the next kept character, so a run of separators gives one and the
      // ends give none: in "Q3 Launch Plan!" the "!" only sets the flag.
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    } else {
      pending_hyphen = true;
    }
  }
  return out;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control-character
    // test below.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string workspace_kelvo_toml(std::string_view name, const std::optional<std::string>& team) {
  std::string text = "[project]\nname = " + toml_basic_string(name) + "\n";
  if (team) text += "team = " + toml_basic_string(*team) + "\n";
  return text;
}

std::string workspace_readme(std::string_view name) {
  std::string text = "# ";
  text += name;
  text +=
      "\n\nA Kelvo workspace. Put briefs, notes, data and drafts here; each team member works on its "
      "own copy and the lead brings the results together.\n";
  return text;
}

}  // namespace kelvo::projects
