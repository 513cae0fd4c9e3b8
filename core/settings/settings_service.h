// The user's settings, kept in <data dir>/settings.json.
//
// Reading never fails: any problem with the file gives the complete
// defaults (and is logged). Saving checks every value first; overlapping
// saves are written one at a time, the last to finish being the file kept.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "api-types/settings.h"
#include "base/result.h"

namespace kelvo::events {
class EventBus;
}

namespace kelvo::settings {

class SettingsService {
 public:
  SettingsService(std::filesystem::path data_dir, std::shared_ptr<events::EventBus> events)
      : data_dir_(std::move(data_dir)), events_(std::move(events)) {}

  types::Settings settings();
  Result<types::Settings> save_settings(types::Settings settings);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<events::EventBus> events_;
  // Overlapping saves must not interleave their writes of settings.json.
  std::mutex settings_mu_;
};

}  // namespace kelvo::settings
