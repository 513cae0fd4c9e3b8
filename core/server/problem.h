// Problem documents (RFC 9457): the answer to every request the core
// refuses or fails on its own account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/system.h"
#include "base/error.h"
#include "core/server/response.h"

namespace kelvo::server {

// The base URI of every problem type.
inline constexpr std::string_view kProblemBase = "https://kelvo.invalid";

// Every problem type the core answers with, as the slug after
// "/problems/". The API document lists them (`problem_types`), so a client
// can tell them all; a slug is only ever one of these (`ProblemSlug`).
inline constexpr std::string_view kProblemSlugs[] = {
    "invalid",          // the caller's mistake (400)
    "not-found",        // 404
    "conflict",         // 409
    "unavailable",      // the core cannot serve this now (503)
    "internal",         // the core's own failure (500)
    "disk-full",        // the disk holding the data folder is full (507)
    "database-locked",  // another program holds the database (503)
    "unauthenticated",  // no or a wrong token (401)
    "host-not-allowed", "origin-not-allowed",
    "forbidden",        // a caller that may not do this (403)
    "not-signed-in",    // a call that needs the cloud account (401)
    "invalid-id",       // a malformed company id (400)
    "account-server",   // the account server failed or refused (502)
};

// One of `kProblemSlugs`, checked when the program is compiled: a slug
// nobody listed does not build.
class ProblemSlug {
 public:
  consteval ProblemSlug(const char* slug) : text_(slug) {  // NOLINT: implicit from a literal on purpose
    bool listed = false;
    for (std::string_view known : kProblemSlugs) listed = listed || known == text_;
    if (!listed) throw "a problem slug must be listed in kProblemSlugs";
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The problem type URI of a slug: the base, "/problems/", the slug.
std::string problem_type(ProblemSlug slug);
// Every problem type URI, in the order of `kProblemSlugs`.
std::vector<std::string> problem_types();

// A problem of this status and slug (`detail` absent unless given).
types::Problem make_problem(std::uint16_t status, ProblemSlug slug, std::string title,
                            std::optional<std::string> detail = std::nullopt);

// The one writer of problem responses: `status` (equal to the problem's),
// the content type "application/problem+json" and nothing else, and the
// problem as one compact object with `type`, `title`, `status`, `detail` in
// that order (`detail` null when absent).
Response into_response(std::uint16_t status, const types::Problem& problem);

// make_problem and into_response in one step.
Response problem_response(std::uint16_t status, ProblemSlug slug, std::string title,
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
