/*
 * Turns a database row into a ProjectRow by column position, so the column list and the indexes
 * below must change together; the first column that cannot be read ends the mapping with its
 * error.
 */
#include "core/configs/project_row.h"

#include "core/db/db.h"

namespace kelvo::configs {

const std::string_view kProjectColumns = "id, name, root_path, default_base_branch, default_agent, created_at";

Result<ProjectRow> project_from_row(const db::Row& row) {
  auto id = row.text(0);
  if (!id) return std::move(id).error();
  auto name = row.text(1);
  if (!name) return std::move(name).error();
  auto root = row.text(2);
  if (!root) return std::move(root).error();
  // The two defaults are read as optional, so a project may lack them.
  auto base = row.optional_text(3);
  if (!base) return std::move(base).error();
  auto agent = row.optional_text(4);
  if (!agent) return std::move(agent).error();
  auto created = row.int64(5);
  if (!created) return std::move(created).error();
  return ProjectRow{std::move(*id), std::move(*name), std::move(*root), std::move(*base), std::move(*agent), *created};
}

}  // namespace kelvo::configs
