// The traces a finished `[setup]` run leaves, from which a session's
// `setup_status` is derived: the `setup.exit` file in its state folder and
// its latest `setup` event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/session.h"
#include "base/result.h"

namespace kelvo::db {
class Conn;
}

namespace kelvo::sessions {

// The exit code in a `setup.exit` file: its content, trimmed of white
// space, as a decimal 32-bit integer with an optional sign. Nothing when the
// file cannot be read or holds anything else.
std::optional<std::int32_t> read_setup_exit(const std::string& file);

// The `exit_code` of the session's latest `setup` event, when it has one
// whose payload is an object holding an integer there; the database's
// failure otherwise.
Result<std::optional<std::int64_t>> latest_setup_code(db::Conn& conn, std::string_view session_id);

// `done` for 0, else `failed`; a code is taken as its low 32 bits.
types::SetupStatus setup_status_of(std::int64_t code);

}  // namespace kelvo::sessions
