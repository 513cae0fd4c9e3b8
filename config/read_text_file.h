// Reads a small UTF-8 text file whose content anyone with access to a
// repository may have written (`kelvo.toml` above all).
//
// The file is opened without blocking and must be a regular file of at most
// `max_bytes`, so that a link to a device, a FIFO or a huge file can neither
// hang nor exhaust the caller. The error's message is the reason alone, e.g.
// "not a regular file", "file too large", "Is a directory (os error 21)" or
// "stream did not contain valid UTF-8"; callers add the path. A file that
// does not exist (nor its folder) fails with an error marked `NotFound`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace kelvo::config {

inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = kMaxConfigFileBytes);

// The platform's description of an `errno` value with its number, as in
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace kelvo::config
