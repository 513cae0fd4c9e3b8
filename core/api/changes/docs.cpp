/*
 * Describes the change and publishing operations for the API document, one function per handler.
 * Each names the path id, then any query or body, then the success reply and the error statuses a
 * client should expect. The types are those the handlers parse and return, so both places have to
 * change together.
 */
#include "core/api/changes/docs.h"

#include "api-types/git.h"
#include "api-types/session.h"
#include "core/api/openapi/operation.h"
#include "core/git/change_records.h"

namespace kelvo::api::changes::docs {

using openapi::Security;

void changes(openapi::Operation& o) {
  o.summary("Files changed in the session relative to where it started.")
      .path("id")
      .returns_list<git::ChangedFile>()
      .refuses({400, 404, 500});
}

void diff(openapi::Operation& o) {
  // The `true` marks `path` as required: the handler rejects a request without it.
  o.summary("Old and new text of one changed file (for the side-by-side diff viewer).")
      .path("id")
      .query("path", {{"type", "string"}}, true)
      .returns<git::FileDiff>()
      .refuses({400, 404, 500});
}

void commit(openapi::Operation& o) {
  o.path("id")
      .body<types::CommitRequest>()
      .returns<types::CommitResult>()
      .refuses({400, 404, 409, 500});
}

void push(openapi::Operation& o) {
  o.summary("Push the session branch to `origin`. Only ever on explicit request.")
      .path("id")
      .returns<types::PushResult>()
      .refuses({400, 404, 409, 500});
}

void send_comments(openapi::Operation& o) {
  // The one operation here that lists 503; it is also the one whose handler calls the `agent`
  // service.
  o.summary("Send diff review comments to the agent as one feedback message.")
      .path("id")
      .body<types::SendComments>()
      .empty(204)
      .refuses({400, 404, 409, 500, 503});
}

void create_pr(openapi::Operation& o) {
  // `optional_body` pairs with `optional_json_body` in the handler: a request without a body is
  // valid. The reply is the session, not a separate pull request record.
  o.summary("Push the branch and open a GitHub pull request (via the user's `gh` CLI login).")
      .path("id")
      .optional_body<types::CreatePr>()
      .returns<types::Session>()
      .refuses({400, 404, 409, 500});
}

void pr_status(openapi::Operation& o) {
  o.summary("Pull request state and CI checks.")
      .path("id")
      .returns<types::PrStatus>()
      .refuses({400, 404, 500});
}

}  // namespace kelvo::api::changes::docs
