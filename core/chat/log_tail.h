// The end of a chat process's `agent.log`, as an exit message quotes it.
//
// Reads the file (any thread that may block); never fails: a file that
// cannot be read gives the empty text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kelvo::chat {

// The last `max` bytes of the file, from the first character boundary in
// them, without terminal escape sequences, its words joined by single
// spaces.
std::string log_tail(const std::filesystem::path& path, std::size_t max);
// The last `max` bytes of the file as they are (fewer when it is shorter);
// empty when it cannot be read.
std::string file_tail(const std::filesystem::path& path, std::size_t max);

}  // namespace kelvo::chat
