// How a failed command is reported on standard error:
//
//   Error: binding loopback listener
//
//   Caused by:
//       Address already in use
//
// The outermost message first; then, when there are causes, an empty line,
// "Caused by:" and one line per cause, innermost last: indented by four
// spaces when there is one, numbered from 0 in a field of five characters
// followed by ": " when there are more. A cause of several lines continues
// indented by four (unnumbered) or seven (numbered) spaces.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvo::corebin {

// The report without the leading "Error: " and without a final newline.
std::string error_report(const Error& error);

}  // namespace kelvo::corebin
