/*
 * Walks /proc once and takes each process's parent, group, session and state from its stat file.
 * An entry that fails any step is skipped, so an unreadable /proc gives an empty table, not an
 * error.
 */
#include "core/process/process_table.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelvo::process {

namespace fs = std::filesystem;

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    ProcessEntry p;
    auto [last, bad] = std::from_chars(name.data(), name.data() + name.size(), p.pid);
    // The number must span the whole name: "self" and "12ab" are both passed over.
    if (bad != std::errc() || last != name.data() + name.size()) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // From "12 (a) b) S 1 12 12" this leaves " S 1 12 12".
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, session = 0;
    if (!(rest >> state >> parent >> group >> session)) continue;
    p.parent = static_cast<pid_t>(parent);
    p.group = static_cast<pid_t>(group);
    p.session = static_cast<pid_t>(session);
    p.zombie = state == "Z" || state == "X";
    out.push_back(p);
  }
  return out;
}

}  // namespace kelvo::process
