// The stored approval of a project's commands: one `kv` row per project
// under "config_trust:" and the project id, holding
//   {"approved_at": ms, "hash": fingerprint, "items": {name: digest}}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/configs/trust/items.h"

namespace kelvo::configs::trust {

struct Approval {
  std::string hash;
  TrustItems items;  // empty when the stored value is unusable
};

// The kv key of a project's approval.
std::string approval_key(std::string_view project_id);

// Reads a stored value: none unless it is an object whose `hash` is a
// string. An `items` that is missing or not an object of strings reads as
// an empty map.
std::optional<Approval> parse_approval(const boost::json::value& stored);

// The value to store for an approval of `items` with fingerprint `hash`.
boost::json::value approval_value(std::string_view hash, const TrustItems& items,
                                  std::int64_t approved_at_ms);

}  // namespace kelvo::configs::trust
