// The `[env]` entries of a `kelvo.toml` that enter a session's environment.
#pragma once

#include <span>

#include "config/expand_vars.h"
#include "config/repo_config.h"

namespace kelvo::config {

// The entries in ascending byte order of their names, each value expanded
// against `vars` (the session variables) only, so that one `[env]` value
// never sees another. Left out: names the process-environment filter
// refuses (`env_allowed`: the session variables, the core's
// own settings, loader and proxy variables, ...) and entries that no
// environment can hold: an empty name, a name containing `=` or NUL (which
// would otherwise carry a refused variable past the filter, as
// "NODE_OPTIONS=--require" would), or a value containing NUL.
EnvList env_entries(const TextMap& env, std::span<const EnvVar> vars);

}  // namespace kelvo::config
