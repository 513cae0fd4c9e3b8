// The identity of the commits the core makes itself in a folder it turns
// into a repository (a new workspace, a project registered with `init`).
#pragma once

namespace kelvo::sessions {

inline constexpr const char* kKelvoCommitterName = "Kelvo";
inline constexpr const char* kKelvoCommitterEmail = "kelvo@localhost";

}  // namespace kelvo::sessions
