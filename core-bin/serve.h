// `serve`: start-up, serving and shutdown of the core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kelvo::corebin {

// The subcommand of this program that a serving core starts as the guard
// of its sessions' process groups (`process::guard_groups_with`): it ends
// them once the core has ended, however it ended. Not for people: hidden
// from the help.
inline constexpr std::string_view kGroupGuardCommand = "group-guard";

struct CoreOptions {
  std::string device_kind = "cli";  // desktop, server or cli
  std::optional<std::filesystem::path> data_dir;
  std::uint16_t port = 4747;
  bool ai_titles_allowed = true;
};

// Brings the core up, serves until SIGINT, SIGTERM or the shutdown endpoint,
// then shuts down. Returns after the exit sequence, or with the error of the
// start-up step that failed.
//
// Start-up, in order: the data directory; the single-instance lock; what
// the sessions' programs left running after a core killed outright, and the
// guard that ends what they leave when this one ends; `logs`;
// the database with its migrations; the host identity; local access control
// with a new master token; the event bus; the account service; the loopback
// listener; the session service and its recovery; the board's watcher (which
// first hands in the turns that ended before the restart) and the board
// sync loop; the application state; core.json; the log line "kelvo-core
// started" and the one line on standard output "kelvo-core listening on
// http://127.0.0.1:{port}"; the account loop; the HTTP application; the
// event "core ready"; serving, then a dispatch pass for each project whose
// cards recovery gave back to Ready.
//
// Shutdown: the server stops accepting, asks open connections to close (a
// WebSocket gets a close frame) and is given 10 s to drain before the rest
// runs anyway: the session service stops what it runs, core.json is
// removed, and the lock is released last.
boost::asio::awaitable<Result<void>> run_core(CoreOptions options);

}  // namespace kelvo::corebin
