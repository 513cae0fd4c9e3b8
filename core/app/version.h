// The version of this core, under the name the application code uses.
#pragma once

#include "base/version.h"

namespace kelvo::app {

using kelvo::kVersion;

}  // namespace kelvo::app
