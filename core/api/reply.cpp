#include "core/api/reply.h"

#include <cstdint>
#include <string_view>

#include "core/server/problem.h"

namespace kelvo::api {

server::Response err(Error error) {
  // The marker kind survives added context, so the kind alone decides; an
  // error carries one kind, and not-found is tested first.
  if (error.is_internal()) return server::internal_error(error);
  std::uint16_t status = 400;
  std::string_view slug = "invalid";
  if (error.is_not_found()) {
    status = 404;
    slug = "not-found";
  } else if (error.is_conflict()) {
    status = 409;
    slug = "conflict";
  }
  return server::problem_response(status, slug, error.message());
}

}  // namespace kelvo::api
