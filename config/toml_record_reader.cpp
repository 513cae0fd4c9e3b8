#include "config/toml_record_reader.h"

#include "base/quoted.h"

#include <charconv>
#include <cmath>
#include <sstream>

namespace kelvo::config {
namespace {

// The shortest text that reads back as `v`, always with a decimal point so
// that it reads as a floating-point number.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

}  // namespace

bool TomlRecordReader::fail(const toml::node& node, std::string message) {
  failure_.message = std::move(message);
  const toml::source_region& src = node.source();
  if (src.begin.line > 0) failure_.at = src.begin;
  return false;
}

bool TomlRecordReader::invalid_type(const toml::node& node, const std::string& expected,
                                    bool structured) {
  std::string found;
  switch (node.type()) {
    case toml::node_type::integer:
      found = "integer `" + std::to_string(node.as_integer()->get()) + "`";
      break;
    case toml::node_type::floating_point:
      found = "floating point `" + float_text(node.as_floating_point()->get()) + "`";
      break;
    case toml::node_type::boolean:
      found = node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
      break;
    case toml::node_type::string:
      found = "string " + quoted_text(node.as_string()->get());
      break;
    case toml::node_type::array:
      found = "sequence";
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      // A date-time reads as a map where a value is expected; where a map or
      // record is expected, calling it a map would read as nonsense.
      if (!structured) {
        found = "map";
      } else if (const auto* d = node.as_date()) {
        found = "date-time `" + streamed(d->get()) + "`";
      } else if (const auto* t = node.as_time()) {
        found = "date-time `" + streamed(t->get()) + "`";
      } else {
        found = "date-time `" + streamed(node.as_date_time()->get()) + "`";
      }
      break;
    default:
      found = "map";
      break;
  }
  return fail(node, "invalid type: " + found + ", expected " + expected);
}

std::string TomlRecordReader::joined_path() const {
  std::string out;
  for (const std::string& part : path_) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace kelvo::config
