/*
 * Describes the records about the core itself for the schemas. Members whose names say enough,
 * such as `os` and `arch`, have no entry, and a record with none gives just its name or a
 * description.
 */
#include "api-types/system.h"

namespace kelvo::types {

json::RecordSpec record_spec(const Health*) { return {.name = "Health"}; }

// HostKind gets a description of its own, so `host_kind` needs no entry in VersionInfo.
json::EnumSpec enum_spec(const HostKind*) {
  return {.name = "HostKind", .description = "Where a core runs. See ADR 0008 (cloud readiness)."};
}

json::RecordSpec record_spec(const VersionInfo*) {
  return {.name = "VersionInfo",
          .fields = {
              {.member = "version", .description = "Semver of the core binary."},
              {.member = "api", .description = "API version prefix, e.g. `v1`."},
              {.member = "host_id", .description = "Stable id of this core installation (ULID)."},
          }};
}

// `exact_status` tells clients how far to rely on a session's state: when false, it is guessed
// from the agent's output going quiet.
json::RecordSpec record_spec(const AgentInfo*) {
  return {.name = "AgentInfo",
          .fields = {
              {.member = "exact_status", .description = "Exact status (hooks) vs heuristic (output idle detection)."},
          }};
}

json::RecordSpec record_spec(const Upload*) {
  return {.name = "Upload",
          .description = "A file the user attached to a message. Agents read it from `path`.",
          .fields = {
              {.member = "path", .description = "Absolute path on this computer (inside Kelvo's uploads folder)."},
          }};
}

json::RecordSpec record_spec(const Problem*) {
  return {.name = "Problem", .description = "RFC 9457 problem details."};
}

}  // namespace kelvo::types
