// A project as stored, before the configuration state is added to it, and
// the mapping of its database row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::db {
class Row;
}

namespace kelvo::configs {

struct ProjectRow {
  std::string id;
  std::string name;
  std::string root_path;
  std::optional<std::string> default_base_branch;
  std::optional<std::string> default_agent;
  std::int64_t created_at = 0;

  // The branch new sessions start from unless asked otherwise.
  std::string base_branch() const { return default_base_branch.value_or("main"); }
};

// The six columns of the project listing.
extern const std::string_view kProjectColumns;

// Maps one row of `SELECT id, name, root_path, default_base_branch,
// default_agent, created_at FROM project ...`.
Result<ProjectRow> project_from_row(const db::Row& row);

}  // namespace kelvo::configs
