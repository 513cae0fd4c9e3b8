/*
 * Describes the records for saving and proposing a config text to the JSON layer, and builds the
 * proposal. The specs add descriptions and defaults to members already listed by the struct
 * descriptions in the header. The builder derives the validity flag from the problem list, so
 * callers do not pass the two separately.
 */
#include "api-types/config_edit.h"

namespace kelvo::types {

json::RecordSpec record_spec(const SaveConfig*) {
  return {.name = "SaveConfig",
          .fields = {
              {.member = "toml", .description = "Full kelvo.toml content."},
              {.member = "overwrite", .description = "Replace an existing kelvo.toml.", .defaulted = true},
              {.member = "base",
               .description = "The kelvo.toml this edit was made from (`\"\"` when there was none). If the file has\n"
                              "changed since, nothing is saved (409)."},
          }};
}

json::RecordSpec record_spec(const ProposeConfig*) {
  return {.name = "ProposeConfig",
          .fields = {
              {.member = "request",
               .description =
                   "The change in plain words, e.g. \"add a Redis service\" or \"run migrations on setup\"."},
          }};
}

json::RecordSpec record_spec(const ConfigProposal*) {
  return {.name = "ConfigProposal",
          .description = "A kelvo.toml edit Claude proposes. Nothing is written until the user saves it.",
          .fields = {
              {.member = "current",
               .description = "The kelvo.toml in the main checkout now (`\"\"` when there is none)."},
              {.member = "proposed", .description = "The whole file with the change."},
              {.member = "summary", .description = "What Claude changed, in a sentence or two."},
              {.member = "diagnostics", .description = "Schema problems in `proposed`; empty when it is valid."},
              {.member = "valid", .description = "`proposed` matches the kelvo.toml schema and can be saved."},
          }};
}

ConfigProposal config_proposal(std::string current, std::string proposed, std::string summary,
                               std::vector<ConfigDiagnostic> diagnostics) {
  // Must be read before the list is moved into the result: a moved-from vector may look empty and
  // would mark a faulty text valid. Severity is not looked at, so one warning gives size 1 and
  // `valid` false.
  const bool valid = diagnostics.empty();
  return {std::move(current), std::move(proposed), std::move(summary), std::move(diagnostics), valid};
}

}  // namespace kelvo::types
