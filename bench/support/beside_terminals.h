// What the benchmarks that run the built core beside busy terminals share:
// everything on a few processors, as on the small machine where the faults
// were seen, and the core's processor time.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/support/core.h"
#include "e2e/support/repo.h"
#include "testing/support/eventually.h"

namespace kelvo::bench {

// Keeps this process and its children (the core, the terminals' programs)
// on the first `n` processors it may use while it lives.
class FewProcessors {
 public:
  explicit FewProcessors(int n) {
    sched_getaffinity(0, sizeof was_, &was_);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
      if (!CPU_ISSET(cpu, &was_)) continue;
      CPU_SET(cpu, &few);
      ++kept;
    }
    sched_setaffinity(0, sizeof few, &few);
  }
  ~FewProcessors() { sched_setaffinity(0, sizeof was_, &was_); }
  FewProcessors(const FewProcessors&) = delete;
  FewProcessors& operator=(const FewProcessors&) = delete;

 private:
  cpu_set_t was_{};
};

// The processors asked for by KELVO_BENCH_CPUS, two by default.
inline int bench_cpus() {
  const char* cpus = std::getenv("KELVO_BENCH_CPUS");
  return cpus ? std::max(1, std::atoi(cpus)) : 2;
}

// User and system time of process `pid`, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A megabyte of a build's log at `path`: lines of 60 to 120 characters,
// what an agent or a shell floods its terminal with.
inline void write_build_log(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (int i = 0; written < (std::size_t{1} << 20); ++i) {
    std::string line = "[" + std::to_string(1000 + i % 9000) + "/9999] Building CXX object core/module_" +
                       std::to_string(i % 97) + "/CMakeFiles/kelvo_part.dir/source_" + std::to_string(i) + ".cpp.o";
    line.append(static_cast<std::size_t>(i % 40), '.');
    line += '\n';
    written += line.size();
    out << line;
  }
}


// A project of a new repository under `root` with `n` terminal sessions of
// `agent` flooding `log`: a shell is given a loop printing it once it runs
// (input before that is refused: the agent is not running yet); an agent
// program prints it as its fake is told. Gives the project's id and the
// sessions' ids.
struct Flooding {
  std::string project_id;
  std::vector<std::string> sessions;
};
inline Flooding start_flooding(const kelvo::e2e::Http& api, const std::filesystem::path& root, const std::string& agent,
                               int n, const std::filesystem::path& log) {
  namespace json = boost::json;
  using namespace std::chrono_literals;
  Flooding out;
  const std::filesystem::path repo = kelvo::e2e::make_repo(root / "repo");
  auto project = api.post("/api/v1/projects", json::serialize(json::object{{"path", repo.string()}}));
  if (project.status != 200) throw std::runtime_error("registering the project: " + project.body);
  out.project_id = std::string(project.json().at("id").as_string());
  for (int i = 0; i < n; ++i) {
    auto s = api.post("/api/v1/sessions", json::serialize(json::object{{"project_id", out.project_id},
                                                                       {"prompt", "Build it"},
                                                                       {"agent", agent},
                                                                       {"mode", "terminal"}}));
    if (s.status != 200) throw std::runtime_error("creating a session: " + s.body);
    out.sessions.emplace_back(s.json().at("id").as_string());
  }
  if (agent == "shell") {
    const std::string command = json::serialize(json::object{{"text", "while :; do cat '" + log.string() + "'; done"}});
    for (const auto& id : out.sessions) {
      const bool typed = kelvo::testing::eventually(
          [&] { return api.post("/api/v1/sessions/" + id + "/input", command).status / 100 == 2; }, 60s);
      if (!typed) throw std::runtime_error("the shell never took its command");
    }
  }
  return out;
}

}  // namespace kelvo::bench
