// The identity of the commits the core makes itself. The name is the same
// for all of them; the address tells a folder's first commit (a new
// workspace, a project registered with `init`) from a checkpoint, whose
// address is reserved for checkpoints.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::sessions {

inline constexpr std::string_view kKelvoCommitterName = "Kelvo";
inline constexpr std::string_view kKelvoCommitterEmail = "kelvo@localhost";
inline constexpr std::string_view kCheckpointCommitterEmail = "checkpoints@kelvo.localhost";

// git's arguments for `command`, preceded by the settings that make the
// name above and `email` its author and committer:
// "-c", "user.name=Kelvo", "-c", "user.email={email}", command...
inline std::vector<std::string> as_kelvo(std::string_view email, std::vector<std::string> command) {
  std::vector<std::string> args{"-c", "user.name=" + std::string(kKelvoCommitterName), "-c",
                                "user.email=" + std::string(email)};
  args.insert(args.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
  return args;
}

}  // namespace kelvo::sessions
