// The user's settings, kept in <data dir>/settings.json.
//
// Reading never fails: any problem with the file gives the complete
// defaults (and is logged). Saving checks every value first; overlapping
// saves are written one at a time, the last to finish being the file kept.
// A default agent must be one some adapter offers: a built-in one, or a
// custom agent of an active project's trusted configuration (where it
// applies; elsewhere Claude Code does), else "unknown agent {}".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "api-types/settings.h"
#include "base/result.h"

namespace kelvo::events {
class EventBus;
}
namespace kelvo::configs {
class ProjectConfigs;
}

namespace kelvo::settings {

class SettingsService {
 public:
  SettingsService(std::filesystem::path data_dir, std::shared_ptr<events::EventBus> events,
                  std::shared_ptr<configs::ProjectConfigs> configs)
      : data_dir_(std::move(data_dir)), events_(std::move(events)), configs_(std::move(configs)) {}

  types::Settings settings();
  Result<types::Settings> save_settings(types::Settings settings);

 private:
  // Whether some adapter offers the agent `id` (see above); the database's
  // failure when the projects cannot be listed.
  Result<bool> agent_offered(std::string_view id);

  std::filesystem::path data_dir_;
  std::shared_ptr<events::EventBus> events_;
  std::shared_ptr<configs::ProjectConfigs> configs_;
  // Overlapping saves must not interleave their writes of settings.json.
  std::mutex settings_mu_;
};

}  // namespace kelvo::settings
