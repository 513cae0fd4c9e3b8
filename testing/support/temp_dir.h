// A private temporary folder for one test or benchmark, removed with
// everything in it, and the small file helpers tests use around it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::testing {

class TempDir {
 public:
  // Creates "<temp folder>/<prefix>-XXXXXX"; throws std::system_error when
  // it cannot. The path is canonical, so that paths git and the core report
  // (they resolve links) compare equal to it.
  explicit TempDir(std::string_view prefix = "kelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // Writes `content` to `name` inside the folder (see write_file) and
  // gives its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Replaces the file with `content`, creating the folders above it; throws
// std::filesystem::filesystem_error when it cannot.
void write_file(const std::filesystem::path& p, std::string_view content);

// The permission bits (0777 at most) of the file.
unsigned file_mode(const std::filesystem::path& p);

}  // namespace kelvo::testing
