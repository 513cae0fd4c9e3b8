/*
 * Supplies the names, descriptions and permitted values that go with the trust records. Each
 * overload takes a pointer to its record, unnamed and unused, so the pointer's type alone selects
 * the specification. Members without an entry, such as script or services, simply have no extra
 * text here.
 */
#include "api-types/trust.h"

namespace kelvo::types {

// The member names are strings that must match those given to BOOST_DESCRIBE_STRUCT in the header,
// so rename both together. The initializers must also follow the order in which RecordSpec
// declares its members.
json::RecordSpec record_spec(const TrustScript*) {
  return {.name = "TrustScript",
          .fields = {
              {.member = "shell", .description = "Shell override, e.g. `[\"bash\", \"-lc\"]`."},
              {.member = "copy", .description = "Files copied from the main checkout into each worktree."},
              {.member = "symlink", .description = "Paths symlinked from the main checkout."},
          }};
}

json::RecordSpec record_spec(const TrustService*) {
  return {.name = "TrustService",
          .fields = {
              {.member = "env", .description = "Environment variable names."},
          }};
}

json::RecordSpec record_spec(const TrustAgent*) {
  return {.name = "TrustAgent",
          .fields = {
              {.member = "cmd", .description = "A custom agent's command."},
              {.member = "env", .description = "Environment variable names."},
          }};
}

// The change member is a plain string, so its permitted values are attached here from
// ConfigChangeKind: added, changed and removed. A new kind also has to be added to the enum's
// BOOST_DESCRIBE_ENUM line and to the description, which is written by hand.
json::RecordSpec record_spec(const ConfigChange*) {
  return {.name = "ConfigChange",
          .fields = {
              {.member = "item", .description = "e.g. `setup`, `run.web`, `env.DATABASE_URL`, `agents.codex`."},
              {.member = "change",
               .description = "`added | changed | removed`",
               .values = json::enum_names<ConfigChangeKind>},
          }};
}

// As with ConfigChange, status is text in the record and takes its value set from an enum, here
// TrustStatus. The code that fills status must use those exact spellings, as its type does not
// enforce them.
json::RecordSpec record_spec(const ConfigTrust*) {
  return {.name = "ConfigTrust",
          .description = "What the main checkout's kelvo.toml would run, for the user to review before approving.\n"
                         "Environment variables are listed by name only.",
          .fields = {
              {.member = "status",
               .description = "`trusted | needs_approval | none`",
               .values = json::enum_names<TrustStatus>},
              {.member = "hash",
               .description = "The fingerprint to approve (`POST /projects/{id}/config/trust`); absent with `none`."},
              {.member = "first_time",
               .description = "Never approved before (as opposed to changed since the last approval)."},
              {.member = "env", .description = "`[env]` variable names."},
              {.member = "changes", .description = "What changed since the last approval (empty the first time)."},
          }};
}

json::RecordSpec record_spec(const ApproveConfig*) {
  return {.name = "ApproveConfig",
          .fields = {
              {.member = "hash", .description = "The `hash` the user reviewed; 409 if kelvo.toml changed since."},
          }};
}

}  // namespace kelvo::types
