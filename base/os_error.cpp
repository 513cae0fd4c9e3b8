#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace kelvo {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU variant may return a static string instead of filling `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text ? std::string(text) : "error " + std::to_string(errnum);
}

Error os_error(int errnum) {
  Error error(os_error_text(errnum));
  if (errnum == ENOSPC || errnum == EDQUOT) error.because(Fault::disk_full);
  return error;
}

}  // namespace kelvo
