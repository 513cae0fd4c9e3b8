// The fixed sets of texts that some record fields take from other programs
// (the code host's CLI, the account server), for the schemas that list them
// and for the code that checks what those programs send before it reaches a
// client: a value outside its set is never passed on.
//
// Plain functions; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace kelvo::types {

// The states the code host gives a pull request, and "" for one it gave none
// of (or no state at all); `PrStatus.state` is one of them.
std::vector<std::string_view> pr_states();

// The account's roles in a company, as the account server names them, the
// least powerful last; `Org.role` is one of them.
std::vector<std::string_view> org_roles();

}  // namespace kelvo::types
