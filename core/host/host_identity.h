// HostIdentity: the lasting identity of this installation (one data
// directory): an id made once, when the database is new, and the kind of
// host it runs as. It appears in core.json, the hello event, the version
// endpoint and the account's device registration.
#pragma once

#include <string>

#include "api-types/system.h"
#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::host {

struct HostIdentity {
  std::string id;  // ULID text
  types::HostKind kind = types::HostKind::local;

  // The stored id (made and stored with the current time on first use),
  // with `kind`, which always replaces the stored kind. One unit of work;
  // errors are the database's, unchanged.
  static Result<HostIdentity> load_or_create(const db::Db& db, types::HostKind kind);
};

}  // namespace kelvo::host
