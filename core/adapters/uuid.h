// Conversation ids for agents that let the caller choose them.
#pragma once

#include <string>

namespace kelvo::adapters {

// A random version-4 UUID in its 36-character lower-case form
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"), from the kernel's entropy.
std::string uuid_v4();

}  // namespace kelvo::adapters
