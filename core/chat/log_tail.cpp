/*
 * Reads the end of a file by seeking to it, so memory use is bounded by `max` and not by the
 * file's size.
 */
#include "core/chat/log_tail.h"

#include <algorithm>
#include <fstream>

#include "base/utf8.h"
#include "core/sessions/text/screen.h"

namespace kelvo::chat {

std::string file_tail(const std::filesystem::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // A file shorter than `max` is read from its start.
  const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(max));
  in.seekg(start);
  std::string out(static_cast<std::size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Keeps only the bytes really read, should the file have shrunk since its size was taken.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

std::string log_tail(const std::filesystem::path& path, std::size_t max) {
  return sessions::screen_words(lossy_utf8(utf8_tail(file_tail(path, max), max)));
}

}  // namespace kelvo::chat
