// What the request log may show of a request target.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server {

// `target` with its secrets replaced by "[redacted]": the segment after
// "/hooks/" (an agent's hook token) and the value of every query parameter
// not known to be harmless (login codes, sign-in state, a token a client
// wrongly put in the query), however its name is percent-encoded. A
// parameter without a value gets "=[redacted]" too. The names stay.
std::string redact_target(std::string_view target);

// Whether the query parameter `name` (decoded) is one whose value the log
// may show: those our routes read that never carry a secret.
bool harmless_query_name(std::string_view name);

}  // namespace kelvo::server
