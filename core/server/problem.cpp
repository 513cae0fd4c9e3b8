/*
 * Turns a status, a slug and a title into a finished HTTP answer. The slug becomes a type URI,
 * make_problem puts it in a problem, and into_response serialises that, which keeps the content
 * type in one place. internal_error takes the same path after picking the status from the error's
 * fault.
 */
#include "core/server/problem.h"

#include "core/log/log.h"
#include "json/codec.h"

namespace kelvo::server {

namespace {

// Takes a plain view because problem_types passes table entries read at run time, which the
// compile-time ProblemSlug constructor cannot accept.
std::string type_of(std::string_view slug) {
  std::string t(kProblemBase);
  t += "/problems/";
  t += slug;
  return t;
}

}  // namespace

std::string problem_type(ProblemSlug slug) { return type_of(slug.text()); }

std::vector<std::string> problem_types() {
  std::vector<std::string> out;
  for (std::string_view slug : kProblemSlugs) out.push_back(type_of(slug));
  return out;
}

types::Problem make_problem(std::uint16_t status, ProblemSlug slug, std::string title,
                            std::optional<std::string> detail) {
  return types::Problem{problem_type(slug), std::move(title), status, std::move(detail)};
}

Response into_response(std::uint16_t status, const types::Problem& problem) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/problem+json");
  r.body = json::to_string(problem);
  return r;
}

Response problem_response(std::uint16_t status, ProblemSlug slug, std::string title,
                          std::optional<std::string> detail) {
  return into_response(status, make_problem(status, slug, std::move(title), std::move(detail)));
}

Response internal_error(const Error& error) {
  log::error("kelvo_core::http", "internal error", {{"error", log::long_form(error)}});
  Response r;
  // A new Fault value needs its own case here: r starts with status 200 and would go out with it.
  switch (error.fault()) {
    case Fault::disk_full:
      r = problem_response(507, "disk-full", "the disk holding the data folder is full");
      break;
    case Fault::locked:
      r = problem_response(503, "database-locked", "the database is locked by another program");
      break;
    case Fault::none:
      r = problem_response(500, "internal", "Internal error");
      break;
  }
  r.failure_logged = true;
  return r;
}

}  // namespace kelvo::server
