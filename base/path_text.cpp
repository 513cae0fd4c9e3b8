/*
 * Searches the view by its length, so a NUL in any position is found.
 */
#include "base/path_text.h"

#include "base/quoted.h"

namespace kelvo {

Result<void> check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error::invalid("invalid path " + quoted_text(text) + ": it holds a NUL byte");
  }
  return ok();
}

}  // namespace kelvo
