/*
 * Fills in the API-document entry of each external-board operation through chained calls on the
 * `Operation` passed in. Body types, parameters and success statuses are written out here a second
 * time, apart from the handlers that use them. A change to a handler's inputs or reply therefore
 * needs the same change here.
 */
#include "core/api/boardsync/docs.h"

#include "api-types/board_link.h"
#include "core/api/openapi/operation.h"

namespace kelvo::api::boardsync::docs {

using openapi::Security;

void mcp_servers(openapi::Operation& o) {
  // The `false` marks `project_id` as not required, in step with `query.optional` in the handler.
  o.summary("The MCP servers connected to the user's Claude (to mirror an external board).")
      .query("project_id", {{"type", "string"}}, false, "Include servers configured for this project.")
      .returns_list<types::McpServer>()
      .refuses({400, 404, 500});
}

void discover_boards(openapi::Operation& o) {
  o.summary("Ask a connected tracker which boards (projects, teams…) it has, with their statuses.")
      .body<types::DiscoverBoards>()
      .returns_list<types::ExternalBoard>()
      .refuses({400, 404, 500});
}

void set_board_link(openapi::Operation& o) {
  o.summary("Connect the project's board to an external one (through an MCP server), or disconnect it.")
      .path("id")
      .body<types::SetBoardLink>()
      .empty(204)
      .refuses({400, 404, 500});
}

void sync_board(openapi::Operation& o) {
  o.summary("Pull the external board's open tickets into this one (runs in the background; the board\n"
            "updates when it's done, or shows the error).")
      .path("id")
      .empty(202)
      .refuses({400, 500});
}

}  // namespace kelvo::api::boardsync::docs
