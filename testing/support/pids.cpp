#include "testing/support/pids.h"

#include <fstream>
#include <string>

namespace kelvo::testing {

bool pid_running(pid_t pid) {
  if (pid <= 0) return false;
  // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace kelvo::testing
