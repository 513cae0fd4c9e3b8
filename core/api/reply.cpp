/*
 * Turns a failed operation into the HTTP answer a handler sends back.
 */
#include "core/api/reply.h"

#include <cstdint>
#include <string_view>

#include "core/server/problem.h"

namespace kelvo::api {

server::Response err(Error error) {
  // The kind survives added context, so the kind alone decides.
  std::uint16_t status = 400;
  // The starting values are already the Invalid answer, so that case only breaks. An error kind
  // without a case of its own would also leave here as 400 `invalid`.
  server::ProblemSlug slug = "invalid";
  switch (error.kind()) {
    case ErrorKind::Internal:
      return server::internal_error(error);
    case ErrorKind::Invalid:
      break;
    case ErrorKind::NotFound:
      status = 404;
      slug = "not-found";
      break;
    case ErrorKind::Conflict:
      status = 409;
      slug = "conflict";
      break;
    case ErrorKind::Unavailable:
      status = 503;
      slug = "unavailable";
      break;
  }
  return server::problem_response(status, slug, error.message());
}

}  // namespace kelvo::api
