#include "core/settings/settings_service.h"

#include <system_error>

#include "api-types/read_settings.h"
#include "base/unicode.h"
#include "core/adapters/registry.h"
#include "core/configs/project_configs.h"
#include "core/events/event_bus.h"
#include "core/log/log.h"
#include "core/paths/whole_file.h"
#include "core/chat/modes.h"
#include "core/chat/valid_model.h"
#include "core/paths/write_private.h"
#include "json/codec.h"

namespace kelvo::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions";

}  // namespace

types::Settings SettingsService::settings() {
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

Result<bool> SettingsService::agent_offered(std::string_view id) {
  if (adapters::built_in(id)) return true;
  auto projects = configs_->other_project_ids("");
  if (!projects) return std::move(projects).error();
  for (const std::string& project : *projects) {
    auto row = configs_->project_row(project);
    if (!row) continue;
    const config::RepoConfig trusted = configs_->current_trusted(row->id, row->root_path);
    if (adapters::find_adapter(adapters::registry(trusted.agents), id)) return true;
  }
  return false;
}

Result<types::Settings> SettingsService::save_settings(types::Settings s) {
  if (!chat::is_permission_mode(s.permission_mode)) {
    return Error::invalid("unknown permission mode " + s.permission_mode);
  }
  if (!json::enum_from_name<types::Editor>(s.editor)) {
    return Error::invalid("unknown editor " + s.editor);
  }
  for (std::size_t pos = 0; pos < s.branch_prefix.size();) {
    if (is_white_space(next_char(s.branch_prefix, pos))) {
      return Error::invalid("the branch prefix can't contain spaces");
    }
  }
  for (const auto& [agent, model] : s.models) {
    if (!is_blank(model) && !chat::valid_model(agent, model)) {
      return Error::invalid(model + " isn't a model " + agent + " knows");
    }
  }
  if (!s.effort.empty() && !chat::is_effort(s.effort)) {
    return Error::invalid("unknown effort " + s.effort);
  }
  // A default no adapter offers would be passed over at every start.
  auto offered = agent_offered(s.default_agent);
  if (!offered) return std::move(offered).error();
  if (!*offered) return Error::invalid("unknown agent " + s.default_agent);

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

}  // namespace kelvo::settings
