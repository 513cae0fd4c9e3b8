// The end of a session's log, as the agent tools show it: the setup script's
// output after `setup_run`, a service's output for `service_logs`.
//
// Logs grow without bound while a service runs, so only their end is read:
// a file longer than `max_bytes` (8 MiB unless told) is read from the first
// line that starts within its last `max_bytes` bytes.
//
// `read_log_end` blocks on the file system: call it on the blocking pool.
// Both functions are safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::tools {

inline constexpr std::size_t kMaxLogRead = std::size_t{8} << 20;  // 8 MiB

// The last `count` lines of `text`, in file order, joined by single line
// feeds. Lines end at line feeds; a carriage return before one is dropped,
// and a final line feed starts no empty line, so an empty text has no lines.
std::string last_lines(std::string_view text, std::size_t count);

// The log's text (its end when it is long, see above). Fails with the
// system's reason alone, e.g. "No such file or directory (os error 2)".
Result<std::string> read_log_end(const std::filesystem::path& path, std::size_t max_bytes = kMaxLogRead);

}  // namespace kelvo::tools
