// The command line agents' hooks run to reach this core.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::corebin {

// KELVO_HOOK_COMMAND when set (as text); otherwise this executable's path,
// quoted, followed by " hook".
std::string hook_command();

// `"<path>" hook`, each double quote of the path escaped by a backslash.
std::string quoted_hook_command(std::string_view executable);

}  // namespace kelvo::corebin
