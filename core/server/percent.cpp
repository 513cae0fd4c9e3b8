/*
 * Decodes percent escapes and splits form-encoded query strings into name and value pairs.
 * percent_decode returns the raw bytes, leaving any UTF-8 check to its caller, while form_decode
 * passes invalid results through lossy_utf8.
 */
#include "core/server/percent.h"

#include "base/utf8.h"

namespace kelvo::server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded in one pass; with `plus_is_blank`, '+' is a blank
// (a decoded "%2B" stays a '+').
std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape is kept as written: `%4` and `%zz` come out unchanged.
    // Decoded output is not scanned again, so `%2541` becomes `%41`.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string form_decode(std::string_view text) {
  std::string out = decode(text, true);
  if (!is_valid_utf8(out)) return lossy_utf8(out);
  return out;
}

// Splitting comes before decoding, so an escaped `%26` or `%3D` stays inside its value. Only the
// first '=' separates: `a=b=c` gives `a` and `b=c`, and `flag` gives an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace kelvo::server
