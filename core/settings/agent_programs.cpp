/*
 * Finds agent programs and collects what each configured agent reports about itself. A codex path
 * stored by the setter is guarded by a mutex and wins over the search.
 */
#include "core/settings/agent_programs.h"

#include <future>
#include <system_error>

#include "base/unicode.h"
#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/registry.h"
#include "core/configs/project_configs.h"

namespace kelvo::settings {

std::optional<std::string> AgentPrograms::claude_bin() {
  // A path need not be valid UTF-8, so the returned text can differ from the real name.
  if (auto found = adapters::claude::claude_program()) return lossy_utf8(found->string());
  return std::nullopt;
}

// Passing no value brings the search back.
void AgentPrograms::set_codex_bin(std::optional<std::string> path) {
  std::lock_guard lock(codex_mu_);
  codex_bin_ = std::move(path);
}

std::optional<std::string> AgentPrograms::codex_bin() {
  std::lock_guard lock(codex_mu_);
  if (codex_bin_) return codex_bin_;
  if (auto found = adapters::clis::codex_program()) return lossy_utf8(found->string());
  return std::nullopt;
}

Result<std::vector<types::AgentInfo>> AgentPrograms::agents(std::optional<std::string> project_id) {
  // Without a project id the registry is built from a default config.
  config::RepoConfig cfg;
  if (project_id) {
    auto p = configs_->project_row(*project_id);
    if (!p) return std::move(p).error();
    cfg = configs_->trusted_config(p->id, p->root_path);
  }
  // Each version probe may take its whole time limit: they run at once, so
  // the list takes one limit however many agents hang.
  const adapters::Registry registry = adapters::registry(cfg.agents);
  // Must stay declared after `registry`, whose adapters the threads use through raw pointers: on
  // an early exit these futures are destroyed first, and each one from std::async waits for its
  // thread.
  std::vector<std::future<types::AgentInfo>> probes;
  probes.reserve(registry.size());
  for (const auto& adapter : registry) {
    const adapters::AgentAdapter* a = adapter.get();
    try {
      // Without launch::async a probe could be deferred until get() and run one after another.
      probes.push_back(std::async(std::launch::async, [a] { return a->info(); }));
    } catch (const std::system_error&) {
      // No thread to spare: this one probes here.
      std::promise<types::AgentInfo> here;
      here.set_value(a->info());
      probes.push_back(here.get_future());
    }
  }
  std::vector<types::AgentInfo> out;
  out.reserve(probes.size());
  // Results follow registry order, whichever probe ends first.
  for (auto& probe : probes) out.push_back(probe.get());
  return out;
}

}  // namespace kelvo::settings
