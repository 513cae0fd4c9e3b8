/*
 * Supplies the JSON layer with descriptions for selected fields of the two change records, and
 * with the permitted words for a file's status. The pointer parameters are unnamed and serve only
 * to select the overload.
 */
#include "core/git/change_records.h"

namespace kelvo::git {

json::RecordSpec record_spec(const ChangedFile*) {
  return {.name = "ChangedFile",
          .fields = {{.member = "status",
                      .description = "`added | modified | deleted | renamed | untracked | conflicted`",
                      .values = [] {
                        // The views point at string literals, so they outlive this call.
                        return std::vector<std::string_view>{kAdded,   kModified,  kDeleted,
                                                             kRenamed, kUntracked, kConflicted};
                      }}}};
}

json::RecordSpec record_spec(const FileDiff*) {
  return {.name = "FileDiff",
          .fields = {
              {.member = "old_text", .description = "Content at the session's base (empty for new files)."},
              {.member = "new_text", .description = "Content in the worktree now (empty for deleted files)."},
          }};
}

}  // namespace kelvo::git
