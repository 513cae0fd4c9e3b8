/*
 * Examines what a client sends to a terminal. One half reads a resize message, either
 * {"type":"resize","cols":80,"rows":24} or ["resize",80,24], and gives nothing when a part of it
 * is wrong. The other walks raw input bytes and tells keys a person pressed from reports a
 * terminal sends by itself, such as focus changes and query answers. Neither keeps state between
 * calls.
 */
#include "core/api/pty_ws/control.h"

#include <string>

#include "json/reader.h"

namespace kelvo::api::pty_ws {
namespace {

// The reader's bound of 65535 keeps the narrowing cast lossless; out changes only on success.
bool read_dimension(json::Reader& r, std::optional<std::uint16_t>& out) {
  if (out) return false;  // given twice
  std::uint64_t v = 0;
  if (!r.read_uint(v, 65535, "u16")) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

std::optional<Resize> parse_object(json::Reader& r) {
  if (!r.enter_object()) return std::nullopt;
  std::optional<std::string> type;
  std::optional<std::uint16_t> cols, rows;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto next = r.next_key(key, first);
    if (next == json::Reader::Next::Error) return std::nullopt;
    if (next == json::Reader::Next::End) break;
    if (key == "type") {
      if (type) return std::nullopt;
      std::string value;
      if (!r.read_string(value)) return std::nullopt;
      type = std::move(value);
    } else if (key == "cols") {
      if (!read_dimension(r, cols)) return std::nullopt;
    } else if (key == "rows") {
      if (!read_dimension(r, rows)) return std::nullopt;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // Keys may come in any order, so the type is judged only at the end. An empty optional differs
  // from "resize", which rejects a message without a type.
  if (type != "resize" || !cols || !rows) return std::nullopt;
  return Resize{*cols, *rows};
}

std::optional<Resize> parse_array(json::Reader& r) {
  if (!r.enter_array()) return std::nullopt;
  bool first = true;
  std::string tag;
  std::optional<std::uint16_t> cols, rows;
  if (r.next_element(first) != json::Reader::Next::Item || !r.read_string(tag) || tag != "resize") {
    return std::nullopt;
  }
  if (r.next_element(first) != json::Reader::Next::Item || !read_dimension(r, cols)) return std::nullopt;
  if (r.next_element(first) != json::Reader::Next::Item || !read_dimension(r, rows)) return std::nullopt;
  if (r.next_element(first) != json::Reader::Next::End) return std::nullopt;
  return Resize{*cols, *rows};
}

}  // namespace

std::optional<Resize> parse_control(std::string_view text) {
  json::Reader r(text);
  std::optional<Resize> out;
  char c = r.peek();
  if (c == '{') {
    out = parse_object(r);
  } else if (c == '[') {
    out = parse_array(r);
  }
  if (!out || !r.finish()) return std::nullopt;
  return out;
}

// False only when the whole input consists of complete terminal reports, or is empty. A sequence
// that is cut short or not recognised counts as a key: ESC [ A (arrow up) gives true, ESC [ I
// (focus gained) gives false.
bool has_user_keys(std::string_view data) {
  constexpr char kEsc = '\x1b';
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != kEsc || i + 1 >= data.size()) return true;  // a key, or Esc alone
    const char kind = data[i + 1];
    if (kind == ']' || kind == 'P') {
      // OSC or DCS: up to BEL or ESC backslash.
      std::size_t j = i + 2;
      while (j < data.size() && data[j] != '\x07' && !(data[j] == kEsc && j + 1 < data.size() && data[j + 1] == '\\')) {
        ++j;
      }
      if (j >= data.size()) return true;
      // BEL is one byte, ESC backslash two: for ESC ] x BEL, j is 3 and the scan resumes at 4.
      i = j + (data[j] == '\x07' ? 1 : 2);
      continue;
    }
    if (kind != '[') return true;  // Alt and a key
    if (i + 2 < data.size() && data[i + 2] == 'M') {
      // ESC [ M and three bytes make six, so a report that stops exactly at the end of the data is
      // whole.
      if (i + 6 > data.size()) return true;
      i += 6;  // X10 mouse report: three bytes follow
      continue;
    }
    // CSI: parameter bytes, intermediate bytes, one final byte.
    std::size_t j = i + 2;
    while (j < data.size() && data[j] >= 0x20 && data[j] <= 0x3f) ++j;
    while (j < data.size() && data[j] >= 0x20 && data[j] <= 0x2f) ++j;
    if (j >= data.size()) return true;
    const std::string_view params = data.substr(i + 2, j - (i + 2));
    const char final = data[j];
    const bool query_answer = !params.empty() && (params[0] == '?' || params[0] == '>');
    const bool mouse = !params.empty() && params[0] == '<' && (final == 'M' || final == 'm');
    const bool focus = params.empty() && (final == 'I' || final == 'O');
    const bool cursor = final == 'R';
    if (!query_answer && !mouse && !focus && !cursor) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace kelvo::api::pty_ws
