// The services agents define for their own session, kept in the `kv` table
// under "session_services:" and the session id as one JSON object of
// `[run]` entries by name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/repo_config.h"

namespace kelvo::db {
class Conn;
}

namespace kelvo::sessions {

inline constexpr std::string_view kSessionServicesKey = "session_services:";

using ServiceMap = std::map<std::string, config::RunService>;
using ServicesBySession = std::unordered_map<std::string, ServiceMap>;

// A stored map, read by the same rules as the file's `[run]` entries: text
// that is not such an object, or one entry that does not fit, gives an
// empty map.
ServiceMap parse_session_services(std::string_view text);

// The stored services of every session that has usable ones, by session id;
// empty when the table cannot be read.
ServicesBySession read_all_session_services(db::Conn& conn);

// The stored services of one session; empty when absent, unusable or when
// the table cannot be read.
ServiceMap read_session_services(db::Conn& conn, std::string_view session_id);

}  // namespace kelvo::sessions
