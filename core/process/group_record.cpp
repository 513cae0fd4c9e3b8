#include "core/process/group_record.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "core/crypto/random.h"
#include "core/log/log.h"
#include "core/paths/private_dir.h"
#include "core/process/group_kill.h"
#include "core/process/process_table.h"
#include "core/process/spawn.h"

namespace kelvo::process {

namespace fs = std::filesystem;

namespace {

std::mutex records_mu;
std::optional<fs::path> records_dir;  // guarded by records_mu
// The guard's input, once started; -1 before, and once it is gone.
int guard_in = -1;  // guarded by records_mu

// A group told: its id and the token its members carry.
struct Told {
  pid_t group;
  std::string token;
};

// A group id from a record's file name; nothing for any other file.
std::optional<pid_t> id_of(const fs::path& file) {
  const std::string name = file.filename().string();
  pid_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || id <= 1) return std::nullopt;
  return id;
}

// Whether the environment `pid` started with holds `entry` ("NAME=value").
bool carries(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  std::string env(1, '\0');
  env.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  env.push_back('\0');
  return env.find('\0' + entry + '\0') != std::string::npos;
}

bool has_live_member(pid_t group) {
  for (const ProcessEntry& p : process_table()) {
    if (p.group == group && !p.zombie) return true;
  }
  return false;
}

// Removes the records of groups that have no member left.
void prune(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto id = id_of(it->path());
    if (!id) continue;
    if (::kill(-*id, 0) != 0 && errno == ESRCH) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Ends every group told (and the groups of its session) that still has a
// member carrying its token, and waits (at most a grace) for them to be
// gone. Gives how many groups were ended.
std::size_t end_groups(const std::vector<Told>& told) {
  if (told.empty()) return 0;
  const std::vector<ProcessEntry> all = process_table();
  std::set<pid_t> ended;
  for (const auto& [id, token] : told) {
    const std::string entry = std::string(kGroupTokenVar) + "=" + token;
    for (const ProcessEntry& p : all) {
      if (p.zombie || (p.group != id && p.session != id) || !carries(p.pid, entry)) continue;
      // Every group of the recorded session goes (a shell's background
      // jobs lead groups of their own in it).
      if (ended.insert(p.group).second) ::kill(-p.group, SIGKILL);
    }
  }
  // Killed, they are gone within moments; no new agent starts beside them.
  const auto deadline = std::chrono::steady_clock::now() + kGroupKillGrace;
  for (const pid_t group : ended) {
    while (has_live_member(group) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kGroupPollInterval);
    }
  }
  return ended.size();
}

// Tells the guard of group `pgid`, with records_mu held. A guard that is
// gone (or stuck, its pipe full) is let go, once, and logged: the records
// still serve at the next start.
void tell_guard(pid_t pgid, const std::string& token) {
  if (guard_in < 0) return;
  const std::string line = std::to_string(pgid) + " " + token + "\n";
  if (detail::write_some(guard_in, line) == static_cast<ssize_t>(line.size())) return;
  log::warn(log::kCore, "the guard of agent process groups is gone; what they leave ends at the next start",
            {{"error", os_error_text(errno)}});
  ::close(guard_in);
  guard_in = -1;
}

}  // namespace

void record_groups_in(fs::path dir) {
  if (auto made = paths::create_private_dirs(dir); !made) {
    log::warn(log::kCore, "cannot keep the records of agent process groups",
              {{"folder", dir.string()}, {"error", log::long_form(made.error())}});
    return;
  }
  std::lock_guard lock(records_mu);
  records_dir = std::move(dir);
}

std::optional<std::string> new_group_token() {
  {
    std::lock_guard lock(records_mu);
    if (!records_dir) return std::nullopt;
  }
  auto token = crypto::random_token();
  if (!token) return std::nullopt;
  return token->substr(0, 32);
}

void record_group(pid_t pgid, const std::string& token) {
  std::lock_guard lock(records_mu);
  if (!records_dir || pgid <= 1) return;
  tell_guard(pgid, token);
  prune(*records_dir);
  const fs::path file = *records_dir / std::to_string(pgid);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool written = fd && ::write(fd.get(), token.data(), token.size()) == static_cast<ssize_t>(token.size());
  if (!written) {
    log::warn(log::kCore, "cannot record an agent's process group",
              {{"file", file.string()}, {"error", os_error_text(errno)}});
  }
}

std::size_t end_recorded_groups(const fs::path& dir) {
  std::vector<Told> records;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto id = id_of(it->path());
    if (!id) continue;
    std::ifstream in(it->path());
    std::string token;
    std::getline(in, token);
    if (!token.empty()) records.push_back({*id, std::move(token)});
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  return end_groups(records);
}

Result<void> guard_groups_with(Command guard) {
  // Its input is the pipe whose end comes with the core's; nothing of it is
  // recorded, and it must outlive the core to do its work.
  guard.stdin_mode = Stdin::piped;
  guard.stdout_file = "/dev/null";
  guard.stderr_file = "/dev/null";
  guard.record_group = false;
  guard.outlives_core = true;
  auto started = detail::spawn(guard);
  if (!started) return std::move(started).error();
  // Nobody waits for it: the core's end is its own.
  detail::close_fd(started->pidfd);
  std::lock_guard lock(records_mu);
  if (guard_in >= 0) ::close(guard_in);
  guard_in = started->in;
  return ok();
}

GuardEnd guard_groups(int fd) {
  std::vector<Told> told;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      const std::size_t space = line.find(' ');
      pid_t group = 0;
      const auto [at, ec] = std::from_chars(line.data(), line.data() + std::min(space, line.size()), group);
      if (ec != std::errc() || space == std::string::npos || group <= 1 || space + 1 >= line.size()) continue;
      // The groups that are gone are forgotten: the list stays as long as
      // the groups that run.
      std::erase_if(told, [](const Told& t) { return ::kill(-t.group, 0) != 0 && errno == ESRCH; });
      told.push_back({group, line.substr(space + 1)});
    }
  }
  return {told.size(), end_groups(told)};
}

}  // namespace kelvo::process
