// What the request log may show of a request target.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::server {

// `target` with its secrets replaced by "[redacted]": the segment after
// "/hooks/" (an agent's hook token) and the values of the query parameters
// `code` and `state` (login codes and sign-in state), however their names
// are percent-encoded.
std::string redact_target(std::string_view target);

}  // namespace kelvo::server
