// Secret tokens: finding the one a request presents, and comparing and
// hashing them. They are made by `crypto::random_token`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/server/headers.h"

namespace kelvo::auth {

// The token a request presents, first match wins:
// - `Authorization` (first header only), made of visible ASCII or tab and
//   beginning with "Bearer " (this case, one blank): the rest, trimmed of
//   surrounding whitespace (it may be empty);
// - `Cookie` (first header only), made of visible ASCII or tab: the value
//   after the first `=` of the first `;`-separated piece (trimmed) whose
//   name is exactly `kelvo_session`.
// The view points into `headers`: checked on every request, it is not
// copied.
std::optional<std::string_view> bearer_or_cookie(const server::Headers& headers);

// Equality whose time does not depend on where the first difference lies
// (different lengths are unequal at once).
bool constant_time_equals(std::string_view a, std::string_view b);

// Lower-case hexadecimal SHA-256 of the bytes of `token`: the only form in
// which tokens given to browsers are stored.
std::string token_hash(std::string_view token);

}  // namespace kelvo::auth
