// Which configured environment variables may reach the processes the
// session service starts.
//
// Variables from a project's `[env]` table and an agent entry's `env` pass
// this filter first, so that a repository's configuration cannot override
// the variables the core sets for its sessions (`KELVO_ROOT`, the ports, the
// hook URL, …), point the core's own tools elsewhere, replace the agents'
// credentials, or inject code through loader, shell and interpreter start-up
// variables. The core's own inherited environment is not filtered.
#pragma once

#include <string_view>

namespace kelvo::config {

// Whether `name` may be set; compared after ASCII upper-casing, so
// `kelvo_root` is refused like `KELVO_ROOT`. The empty name is allowed.
bool env_allowed(std::string_view name);

}  // namespace kelvo::config
