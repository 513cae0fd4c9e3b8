/*
 * Gives the git records their schema names, along with descriptions, defaults and permitted words
 * where a member needs them. Records with a bare name rely on the member lists described in the
 * header.
 */
#include "api-types/git.h"

#include "api-types/peer_values.h"

namespace kelvo::types {

// Written out by hand because the empty word, used for a state that is not known, cannot be an
// enumerator name.
std::vector<std::string_view> pr_states() { return {"OPEN", "CLOSED", "MERGED", ""}; }

json::RecordSpec record_spec(const Checkpoint*) { return {.name = "Checkpoint"}; }
json::RecordSpec record_spec(const CommitRequest*) { return {.name = "CommitRequest"}; }
json::RecordSpec record_spec(const CommitResult*) { return {.name = "CommitResult"}; }
json::RecordSpec record_spec(const PushResult*) { return {.name = "PushResult"}; }

json::RecordSpec record_spec(const CreatePr*) {
  return {.name = "CreatePr",
          .fields = {
              {.member = "title", .description = "Defaults to the session title."},
              {.member = "body", .description = "Defaults to a summary with the session prompt and changed files."},
              {.member = "draft", .defaulted = true},
          }};
}

json::RecordSpec record_spec(const PrCheck*) { return {.name = "PrCheck"}; }

// The two word lists have different sources: `state` uses the hand-written function above, while
// `checks_summary` follows the enumerators of `ChecksSummary`, so a new enumerator there also
// reaches this schema.
json::RecordSpec record_spec(const PrStatus*) {
  return {.name = "PrStatus",
          .fields = {
              {.member = "state", .description = "`OPEN | CLOSED | MERGED`, or empty when not known", .values = pr_states},
              {.member = "checks_summary",
               .description = "`passing | failing | pending | none`",
               .values = json::enum_names<ChecksSummary>},
          }};
}

json::RecordSpec record_spec(const ReviewComment*) {
  return {.name = "ReviewComment",
          .description = "A review comment on a line of the session's diff, sent to the agent as feedback.",
          .fields = {{.member = "line", .description = "1-based line in the new version of the file."}}};
}

json::RecordSpec record_spec(const SendComments*) { return {.name = "SendComments"}; }

}  // namespace kelvo::types
