#include "core/api/pty_ws/control.h"

#include <string>

#include "json/reader.h"

namespace kelvo::api::pty_ws {
namespace {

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

}  // namespace kelvo::api::pty_ws
