#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <boost/json/value.hpp>

#include "base/utf8.h"

namespace kelvo::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence
// (or a stray byte) that must be checked for valid UTF-8.
constexpr auto kClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 1;
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 1;
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case 0x08: out.append("\\b"); return;
    case 0x09: out.append("\\t"); return;
    case 0x0A: out.append("\\n"); return;
    case 0x0C: out.append("\\f"); return;
    case 0x0D: out.append("\\r"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

void append_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const auto* run = p;
    while (p < end && kClass.v[*p] == 0) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (kClass.v[*p] == 1) {
      append_escape(out, *p);
      ++p;
      continue;
    }
    // Non-ASCII: copy a valid sequence, replace an ill-formed one.
    std::size_t n = utf8::valid_prefix(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out.append(utf8::kReplacement);
      p += utf8::ill_formed_length(p, end);
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
  if (style_ == Style::Indented && depth_ > 0) append_indent(out_, depth_);
}

void Writer::key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  if (style_ == Style::Indented) append_indent(out_, depth_);
  append_string(out_, name);
  if (style_ == Style::Indented) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::quoted_key(std::string_view quoted) {
  if (need_comma_) out_.push_back(',');
  if (style_ == Style::Indented) {
    append_indent(out_, depth_);
    out_.append(quoted);
    out_.append(": ");
  } else {
    out_.append(quoted);
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_ = false;
  ++depth_;
}

void Writer::end_object() {
  --depth_;
  if (style_ == Style::Indented && need_comma_) append_indent(out_, depth_);
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  ++depth_;
}

void Writer::end_array() {
  --depth_;
  if (style_ == Style::Indented && need_comma_) append_indent(out_, depth_);
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
  need_comma_ = true;
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::integer(std::int64_t v) {
  before_value();
  append_int(out_, v);
  need_comma_ = true;
}

void Writer::uinteger(std::uint64_t v) {
  before_value();
  append_uint(out_, v);
  need_comma_ = true;
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
  need_comma_ = true;
}

void Writer::string(std::string_view utf8) {
  before_value();
  append_string(out_, utf8);
  need_comma_ = true;
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); return;
    case boost::json::kind::bool_: boolean(v.get_bool()); return;
    case boost::json::kind::int64: integer(v.get_int64()); return;
    case boost::json::kind::uint64: uinteger(v.get_uint64()); return;
    case boost::json::kind::double_: number(v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // std::string_view compares bytes as unsigned char: ascending byte order.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      begin_object();
      for (const auto* kv : members) {
        key(std::string_view(kv->key().data(), kv->key().size()));
        value(kv->value());
      }
      end_object();
      return;
    }
  }
}

}  // namespace kelvo::json
