// The schema of the whole system as fifteen migrations, applied in order;
// migration N brings a database from `user_version` N-1 to N.
#pragma once

#include <string_view>
#include <vector>

namespace kelvo::db {

// The SQL scripts, migration 1 first.
const std::vector<std::string_view>& migrations();

}  // namespace kelvo::db
