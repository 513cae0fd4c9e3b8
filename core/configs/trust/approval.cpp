/*
 * Converts an approval to and from the JSON value kept in the database. Writing stores the time,
 * the hash and the items, while reading takes back the last two and ignores the time. The hash is
 * required; the items are not.
 */
#include "core/configs/trust/approval.h"

#include <boost/json/value.hpp>

namespace kelvo::configs::trust {

std::string approval_key(std::string_view project_id) {
  std::string key = "config_trust:";
  key += project_id;
  return key;
}

std::optional<Approval> parse_approval(const boost::json::value& stored) {
  const boost::json::object* obj = stored.if_object();
  if (obj == nullptr) return std::nullopt;
  const boost::json::value* hash = obj->if_contains("hash");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  Approval approval;
  approval.hash = std::string(hash->get_string());
  if (const boost::json::value* items = obj->if_contains("items"); items && items->is_object()) {
    TrustItems parsed;
    // Entries gather in a separate map that is taken over only when all are strings: {"a": "x",
    // "b": 1} still gives an approval, but with no items rather than just "a".
    bool all_strings = true;
    for (const auto& entry : items->get_object()) {
      if (!entry.value().is_string()) {
        all_strings = false;
        break;
      }
      parsed[std::string(entry.key())] = std::string(entry.value().get_string());
    }
    if (all_strings) approval.items = std::move(parsed);
  }
  return approval;
}

boost::json::value approval_value(std::string_view hash, const TrustItems& items,
                                  std::int64_t approved_at_ms) {
  boost::json::object item_obj;
  for (const auto& [name, digest] : items) item_obj[name] = digest;
  boost::json::object obj;
  obj["approved_at"] = approved_at_ms;
  obj["hash"] = hash;
  obj["items"] = std::move(item_obj);
  return obj;
}

}  // namespace kelvo::configs::trust
