// Drives curl (a client nobody here wrote) from tests and parses its answer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvo::server::testing {

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  bool saw_continue = false;  // an interim "100 Continue" came first

  // The first header of this (lower-case) name, or "" with `found` false.
  std::string header(const std::string& name, bool* found = nullptr) const;
  bool has_header(const std::string& name) const;
};

// Runs curl with `args` (URL included) and returns the last response it
// received. Adds -s, and -D/-o to capture headers and body.
CurlResult curl(const std::vector<std::string>& args);

// Writes `size` bytes of 'x' to a new temporary file and returns its path.
std::string temp_file_of_size(std::size_t size);

}  // namespace kelvo::server::testing
