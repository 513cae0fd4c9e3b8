#include "base/os_error.h"

#include <cstring>

namespace kelvo {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU variant may return a static string instead of filling `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text ? std::string(text) : "error " + std::to_string(errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace kelvo
