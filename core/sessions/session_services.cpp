/*
 * Services stored in `kv` are read back here, for one session by its exact key or for all sessions
 * in one query by the key's prefix. Both ways decode the value through `parse_session_services`,
 * and a failed query or an unusable text ends as an empty result, not an error.
 */
#include "core/sessions/session_services.h"

#include <utility>

#include "core/db/db.h"
#include "json/codec.h"

namespace kelvo::sessions {

ServiceMap parse_session_services(std::string_view text) {
  auto services = json::read<ServiceMap>(text);
  if (!services) return {};
  return std::move(*services);
}

ServicesBySession read_all_session_services(db::Conn& conn) {
  ServicesBySession out;
  // The prefix is matched on the key's own bytes (LIKE would treat '_' as a
  // wildcard and ignore case).
  auto rows = conn.query_skipping(
      "SELECT key, value_json FROM kv WHERE substr(key, 1, ?2) = ?1",
      {db::Value(kSessionServicesKey), db::Value(kSessionServicesKey.size())},
      [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
        auto key = r.text(0);
        if (!key) return std::move(key).error();
        auto value = r.text(1);
        if (!value) return std::move(value).error();
        return std::make_pair(std::move(*key), std::move(*value));
      });
  if (!rows) return out;
  for (auto& [key, value] : *rows) {
    ServiceMap services = parse_session_services(value);
    // What follows the prefix in the key is the session id. Empty maps are left out, so an id not
    // found means no usable services.
    if (!services.empty()) out.emplace(key.substr(kSessionServicesKey.size()), std::move(services));
  }
  return out;
}

ServiceMap read_session_services(db::Conn& conn, std::string_view session_id) {
  std::string key(kSessionServicesKey);
  key += session_id;
  auto stored = conn.query_row("SELECT value_json FROM kv WHERE key = ?1", {db::Value(key)},
                               [](const db::Row& r) { return r.text(0); });
  // The first test is for a failed read, the second for a key that is not stored.
  if (!stored || !*stored) return {};
  return parse_session_services(**stored);
}

}  // namespace kelvo::sessions
