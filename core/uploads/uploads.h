// Files a user attaches for an agent, kept in the data directory's
// `uploads` folder (per project when one is named).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/system.h"
#include "base/result.h"

namespace kelvo::configs {
class ProjectConfigs;
}

namespace kelvo::uploads {

class Uploads {
 public:
  Uploads(std::filesystem::path data_dir, std::shared_ptr<configs::ProjectConfigs> configs)
      : data_dir_(std::move(data_dir)), configs_(std::move(configs)) {}

  // Fails with "project not found", the size and name refusals of
  // upload_store.h, or why the file could not be stored (Invalid, as the
  // store words it, e.g. "creating {folder}: a symbolic link is there, and
  // none is followed"; a full disk keeps its fault).
  Result<types::Upload> save_upload(std::optional<std::string> project_id, std::string_view name,
                                    std::string_view bytes);
  // The bytes of an upload (see `read_upload_file`); blocking.
  std::optional<std::string> read_upload(std::string_view id, std::string_view name) const;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<configs::ProjectConfigs> configs_;
};

}  // namespace kelvo::uploads
