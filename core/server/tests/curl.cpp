/*
 * Runs curl as a child process and turns what it leaves behind into a `CurlResult`. `curl` sends
 * headers and body to two files in a temporary directory, waits for the process to end, and only
 * then reads them back. Header names are lower-cased on the way in while `header` compares
 * exactly, so a lookup must use the lower-case name. `temp_file_of_size` makes bodies to upload;
 * nothing here deletes its file.
 */
#include "core/server/tests/curl.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/support/temp_dir.h"

extern char** environ;

namespace kelvo::server::testing {
namespace {

std::string make_temp(const char* prefix) {
  // An empty TMPDIR counts as unset and falls back to /tmp.
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "XXXXXX";
  // mkstemp creates the file and overwrites the X's in `tmpl`, so the string then holds the real
  // path.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return tmpl;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

}  // namespace

std::string CurlResult::header(const std::string& name, bool* found) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

bool CurlResult::has_header(const std::string& name) const {
  bool found = false;
  header(name, &found);
  return found;
}

CurlResult curl(const std::vector<std::string>& args) {
  const kelvo::testing::TempDir tmp("kelvo-curl");
  const std::string head_file = (tmp / "head").string();
  const std::string body_file = (tmp / "body").string();
  std::vector<std::string> argv_s = {"curl", "-s", "-D", head_file, "-o", body_file};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into `argv_s`, which must not change until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start curl");
  }
  int status = 0;
  waitpid(pid, &status, 0);

  CurlResult r;
  // A curl ended by a signal has no exit status and gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.body = kelvo::testing::read_file(body_file);
  // Keep the last header block (curl writes "100 Continue" blocks first).
  std::istringstream heads(kelvo::testing::read_file(head_file));
  std::string line;
  while (std::getline(heads, line)) {
    line = trim(line);
    // Each status line starts a new block and drops the headers before it, so an interim 100
    // leaves only `saw_continue` behind.
    if (line.rfind("HTTP/", 0) == 0) {
      if (r.status == 100) r.saw_continue = true;
      r.headers.clear();
      auto sp = line.find(' ');
      r.status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return r;
}

std::string temp_file_of_size(std::size_t size) {
  std::string path = make_temp("kelvo-body-");
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, 'x');
  while (size > 0) {
    auto n = std::min(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  return path;
}

}  // namespace kelvo::server::testing
