#include "core/uploads/uploads.h"

#include "base/shown_to_caller.h"
#include "base/unicode.h"
#include "core/ids/ids.h"
#include "core/configs/project_configs.h"
#include "core/uploads/upload_store.h"

namespace kelvo::uploads {

namespace fs = std::filesystem;

Result<types::Upload> Uploads::save_upload(std::optional<std::string> project_id, std::string_view name,
                                            std::string_view bytes) {
  fs::path base;
  if (project_id && !is_blank(*project_id)) {
    auto project = configs_->project_row(trim_white_space(*project_id));
    if (!project) return std::move(project).error();
    base = project->id;
  }
  if (auto size = check_upload_size(bytes.size()); !size) return std::move(size).error();

  types::Upload upload;
  upload.name = clean_upload_name(name);
  if (auto fits = check_upload_name(upload.name); !fits) return std::move(fits).error();
  upload.id = new_id();
  auto stored = store_upload_file(data_dir_ / "uploads", base / upload.id, upload.name, bytes);
  // The uploads folder is shared with the agents, which may put a link or
  // a file where a folder belongs: the caller is told what stands in the
  // way (a full disk stays the core's, and says so).
  if (!stored) return shown_to_caller(std::move(stored).error());
  upload.path = lossy_utf8(stored->string());
  upload.size = bytes.size();
  upload.mime = upload_mime(upload.name);
  return upload;
}

std::optional<std::string> Uploads::read_upload(std::string_view id, std::string_view name) const {
  return read_upload_file(data_dir_ / "uploads", id, name);
}

}  // namespace kelvo::uploads
