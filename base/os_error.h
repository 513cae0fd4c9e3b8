// Errors of operating-system calls, as `Error` values.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvo {

// The system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int errnum);

// An `Error` whose message is the system's text for `errnum`; no space
// left (ENOSPC, or a quota's EDQUOT) is marked `Fault::disk_full`.
Error os_error(int errnum);

}  // namespace kelvo
