// Records of signing in: so far the one-time login code of a browser on the
// local core.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

namespace kelvo::types {

struct OneTimeCode {
  std::string code;
  std::string url;
  std::uint64_t expires_in_secs = 0;
};
BOOST_DESCRIBE_STRUCT(OneTimeCode, (), (code, url, expires_in_secs))
json::RecordSpec record_spec(const OneTimeCode*);

}  // namespace kelvo::types
