#include "core-bin/pretty_json.h"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kelvo::corebin {

namespace {

void write(std::string& out, const boost::json::value& v, int depth, bool sort_keys) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : obj) members.push_back(&kv);
    if (sort_keys) {
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    }
    out += '{';
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      out += boost::json::serialize(boost::json::value(kv->key()));
      out += ": ";
      write(out, kv->value(), depth + 1, sort_keys);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      write(out, e, depth + 1, sort_keys);
    }
    newline(depth);
    out += ']';
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string pretty_json(const boost::json::value& value, bool sort_keys) {
  std::string out;
  write(out, value, 0, sort_keys);
  return out;
}

}  // namespace kelvo::corebin
