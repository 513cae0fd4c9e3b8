// Problem documents (RFC 9457): the answer to every request the core
// refuses or fails on its own account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/system.h"
#include "base/error.h"
#include "core/server/response.h"

namespace kelvo::server {

// The base URI of every problem type.
inline constexpr std::string_view kProblemBase = "https://kelvo.invalid";

// The problem type URI of a slug: the base, "/problems/", the slug.
std::string problem_type(std::string_view slug);

// A problem of this status and slug (`detail` absent unless given).
types::Problem make_problem(std::uint16_t status, std::string_view slug, std::string title,
                            std::optional<std::string> detail = std::nullopt);

// The one writer of problem responses: `status` (equal to the problem's),
// the content type "application/problem+json" and nothing else, and the
// problem as one compact object with `type`, `title`, `status`, `detail` in
// that order (`detail` null when absent).
Response into_response(std::uint16_t status, const types::Problem& problem);

// make_problem and into_response in one step.
Response problem_response(std::uint16_t status, std::string_view slug, std::string title,
                          std::optional<std::string> detail = std::nullopt);

// A failure that is the core's own fault: logs "internal error" at error
// level with the whole error and answers 500 `internal`, "Internal error",
// without the cause (it stays in the log). A fault of its storage whose
// cause is known is answered with it: a full disk 507 `disk-full`, "the
// disk holding the data folder is full"; the database locked by another
// program 503 `database-locked`, "the database is locked by another
// program". The response is marked `failure_logged`, so that this is the
// failure's only error line.
Response internal_error(const Error& error);

}  // namespace kelvo::server
