// The agent programs: where the core finds the ones it runs itself, and the
// agents a project offers with what their programs report.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-types/system.h"
#include "base/result.h"

namespace kelvo::configs {
class ProjectConfigs;
}

namespace kelvo::settings {

class AgentPrograms {
 public:
  explicit AgentPrograms(std::shared_ptr<configs::ProjectConfigs> configs) : configs_(std::move(configs)) {}

  std::optional<std::string> claude_bin();
  void set_codex_bin(std::optional<std::string> path);
  std::optional<std::string> codex_bin();
  // The agents offered (with a project: its trusted custom agents too), in
  // registry order. Blocks while the version probes run, all at once, so
  // for at most one probe's time limit: call it off the runtime's threads.
  Result<std::vector<types::AgentInfo>> agents(std::optional<std::string> project_id);

 private:
  std::shared_ptr<configs::ProjectConfigs> configs_;
  std::mutex codex_mu_;
  std::optional<std::string> codex_bin_;  // guarded by codex_mu_
};

}  // namespace kelvo::settings
