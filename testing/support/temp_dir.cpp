#include "testing/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace kelvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a folder like " + pattern);
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // A process the test started (an agent, a git hook) may still be writing
  // into the folder as it goes; removal then meets a folder that is not
  // empty. Try again for a little while rather than leave it behind.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec || !fs::exists(path_, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path TempDir::write(const fs::path& name, std::string_view content) const {
  auto p = path_ / name;
  write_file(p, content);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw fs::filesystem_error("cannot write", p, std::make_error_code(std::errc::io_error));
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

unsigned file_mode(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

}  // namespace kelvo::testing
