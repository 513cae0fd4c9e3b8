#include "api-types/account.h"

namespace kelvo::types {

json::RecordSpec record_spec(const OneTimeCode*) {
  return {.name = "OneTimeCode",
          .description = "One-time code that a browser exchanges for a session cookie (`GET /auth/local?code=`).",
          .fields = {
              {.member = "url", .description = "Absolute URL to open in a browser."},
          }};
}

}  // namespace kelvo::types
