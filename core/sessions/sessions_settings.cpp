// User settings, the agent programs the core runs itself, and the agents a
// project offers.

#include <future>
#include <system_error>

#include "api-types/read_settings.h"
#include "base/unicode.h"
#include "core/adapters/claude.h"
#include "core/adapters/clis.h"
#include "core/adapters/registry.h"
#include "core/events/event_bus.h"
#include "core/log/log.h"
#include "core/paths/whole_file.h"
#include "core/paths/write_private.h"
#include "core/sessions/chat/valid_model.h"
#include "core/sessions/sessions.h"
#include "json/codec.h"

namespace kelvo::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (value == s) return true;
  }
  return false;
}

}  // namespace

types::Settings Sessions::settings() {
  // Any problem with the file gives the complete defaults: one bad value
  // costs all of the file's values, never a half-read record. A file that
  // is there but not used is logged, so that lost values can be explained.
  const fs::path path = data_dir_ / "settings.json";
  auto ignored = [&path](std::string_view reason) {
    log::warn(kTarget, "settings file ignored, using the default settings",
              {{"path", lossy_utf8(path.string())}, {"error", reason}});
    return types::Settings{};
  };
  const std::optional<std::string> text = paths::read_whole(path);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return types::Settings{};
    return ignored("the file cannot be read");
  }
  if (!is_valid_utf8(*text)) return ignored("stream did not contain valid UTF-8");
  auto parsed = types::read_settings(*text);
  if (!parsed) return ignored(parsed.error().reason());
  return std::move(*parsed);
}

Result<types::Settings> Sessions::save_settings(types::Settings s) {
  if (!one_of(s.permission_mode, {"plan", "default", "acceptEdits", "bypassPermissions"})) {
    return Error("unknown permission mode " + s.permission_mode);
  }
  if (!one_of(s.editor, {"zed", "code", "idea", "auto", "cursor", "windsurf"})) {
    return Error("unknown editor " + s.editor);
  }
  for (std::size_t pos = 0; pos < s.branch_prefix.size();) {
    if (is_white_space(next_char(s.branch_prefix, pos))) {
      return Error("the branch prefix can't contain spaces");
    }
  }
  for (const auto& [agent, model] : s.models) {
    if (!is_blank(model) && !chat::valid_model(agent, model)) {
      return Error(model + " isn't a model " + agent + " knows");
    }
  }
  if (!s.effort.empty() && !one_of(s.effort, {"low", "medium", "high", "xhigh", "max"})) {
    return Error("unknown effort " + s.effort);
  }

  const std::string text = json::to_string(s, json::Style::Indented);
  {
    // One save at a time, so that the last one to finish is the file kept.
    std::lock_guard lock(settings_mu_);
    auto written = paths::write_private(data_dir_ / "settings.json", text);
    if (!written) return std::move(written).error();
  }
  events_->publish(types::SettingsChangedEvent{});
  return s;
}

std::optional<std::string> Sessions::claude_bin() {
  if (auto found = adapters::claude::claude_program()) return lossy_utf8(found->string());
  return std::nullopt;
}

void Sessions::set_codex_bin(std::optional<std::string> path) {
  std::lock_guard lock(codex_mu_);
  codex_bin_ = std::move(path);
}

std::optional<std::string> Sessions::codex_bin() {
  std::lock_guard lock(codex_mu_);
  if (codex_bin_) return codex_bin_;
  if (auto found = adapters::clis::codex_program()) return lossy_utf8(found->string());
  return std::nullopt;
}

Result<std::vector<types::AgentInfo>> Sessions::agents(std::optional<std::string> project_id) {
  config::RepoConfig cfg;
  if (project_id) {
    auto p = project_row(*project_id);
    if (!p) return std::move(p).error();
    cfg = trusted_config(p->id, p->root_path);
  }
  // Each version probe may take its whole time limit: they run at once, so
  // the list takes one limit however many agents hang.
  const adapters::Registry registry = adapters::registry(cfg.agents);
  std::vector<std::future<types::AgentInfo>> probes;
  probes.reserve(registry.size());
  for (const auto& adapter : registry) {
    const adapters::AgentAdapter* a = adapter.get();
    try {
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
  for (auto& probe : probes) out.push_back(probe.get());
  return out;
}

}  // namespace kelvo::sessions
