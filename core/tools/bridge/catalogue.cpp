/*
 * Keeps the agents' tools as a table of literal text and turns it into JSON on demand. tools()
 * goes through the table from top to bottom and passes each row to schema_of for its argument
 * schema, then moves the finished entry into the result. The rows hold only views of string
 * literals, while the JSON values copy the text, so the result does not depend on the table once
 * the call returns.
 */
#include "core/tools/bridge/catalogue.h"

#include <vector>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kelvo::mcp {
namespace {

// One argument of a tool, filled by position. A bare {"label"} is a string argument without a
// description, because the later fields have defaults. To reach `allowed` the fields before it
// must be written out, so card_create's status passes {} as its description.
struct Param {
  std::string_view name;
  std::string_view type = "string";
  std::string_view description = {};  // none when empty
  // Becomes the schema's `enum`; empty leaves the argument open to any value of its type.
  std::vector<std::string_view> allowed = {};
};

// One row of the table, also filled by position: a row with required arguments must give its
// params first. Rows such as team_roster stop after the description and so take no arguments.
struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<Param> params = {};
  // Names from `params`. Nothing here compares the two, so a misspelt name would make the schema
  // demand an argument it does not describe.
  std::vector<std::string_view> required = {};
};

constexpr std::string_view kRunName = "Service name from kelvo.toml [run]";

// Collects the params first, then wraps them. For card_comment the result is
// {"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}. A tool without
// params still gets an empty `properties` object.
boost::json::object schema_of(const Tool& tool) {
  boost::json::object properties;
  for (const auto& p : tool.params) {
    boost::json::object param;
    param["type"] = p.type;
    if (!p.description.empty()) param["description"] = p.description;
    // An empty `enum` would match no value at all, so the key is written only when there are
    // values to list.
    if (p.allowed.size() > 0) {
      boost::json::array allowed;
      for (auto a : p.allowed) allowed.emplace_back(a);
      param["enum"] = std::move(allowed);
    }
    // Keyed by name: a second param of the same name within a tool would replace the first.
    properties[p.name] = std::move(param);
  }
  boost::json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Left out when empty, which makes every argument optional, as with checkpoint's label.
  if (tool.required.size() > 0) {
    boost::json::array required;
    for (auto r : tool.required) required.emplace_back(r);
    schema["required"] = std::move(required);
  }
  return schema;
}

}  // namespace

boost::json::array tools() {
  // The golden test compares the whole catalogue, so moving a row or changing a word fails it
  // until the golden file is rewritten. The names of the session and team tools are matched as
  // plain text in session_tools.cpp and team_tools.cpp, so rename them in both places. The 80 and
  // 400 lines told for service_logs repeat kLogLinesDefault and kLogLinesMax in session_tools.cpp.
  const Tool catalogue[] = {
      {"session_info",
       "This Kelvo session: branch, worktree, reserved ports and dev servers with their status and URLs."},
      {"service_start",
       "Start a dev server defined in kelvo.toml on this session's ports. Kelvo shows it to the user with a preview "
       "link.",
       {{"name", "string", kRunName}},
       {"name"}},
      {"setup_run",
       "Run the project's [setup] script from kelvo.toml in this worktree (install dependencies, migrate and seed the "
       "database\u2026) and wait for it. Team members start without it: call this once before you run the app or the "
       "tests."},
      {"service_define",
       "Add a dev server (web app, API, worker, database\u2026) when kelvo.toml doesn't have the one you need, and "
       "start it. Kelvo saves it in this worktree's kelvo.toml (commit it so the team gets it too), runs it on this "
       "session's port and shows the user a preview. Use $KELVO_PORT (and $KELVO_PORT_1, $KELVO_PORT_2\u2026) in the "
       "command instead of a fixed port. Prefer this over starting servers in the background yourself.",
       {{"name", "string", "Short id, e.g. web, api, worker"},
        {"cmd", "string", "Shell command, e.g. `pnpm dev --port $KELVO_PORT`"},
        {"url", "string", "Where it serves, e.g. http://localhost:$KELVO_PORT"},
        {"cwd", "string", "Folder inside the repo to run it in"}},
       {"name", "cmd"}},
      {"service_stop", "Stop a running dev server.", {{"name", "string", kRunName}}, {"name"}},
      {"service_logs",
       "The last lines of a dev server's output.",
       {{"name"}, {"lines", "integer", "How many lines (default 80, max 400)"}},
       {"name"}},
      {"checkpoint",
       "Save a named restore point of the worktree (Kelvo also saves one after every turn).",
       {{"label"}}},
      {"team_roster", "Team sessions only: who is on your team, their status and branch."},
      {"team_assign",
       "Team lead only: give a teammate one self-contained task. They can't see your conversation, so include "
       "context, files and acceptance criteria.",
       {{"to", "string", "Member label from team_roster, e.g. developer-2"}, {"task"}},
       {"to", "task"}},
      {"team_add",
       "Team lead only: add a member when the work clearly needs one (e.g. a tester once code lands, a security "
       "reviewer for auth changes). Roles: developer, backend, frontend, tester, reviewer, security, docs, "
       "investigator, upgrader, researcher, copywriter, editor, seo, sdr (outreach writer), analyst. Don't grow the "
       "team without a reason; the user sees every change.",
       {{"role"}, {"reason", "string", "One sentence the user will see"}},
       {"role", "reason"}},
      {"team_report",
       "Team sessions: send your result to the lead (or `to` a member): what you changed and on which branch, how "
       "you tested it, and anything open.",
       {{"summary"}, {"to", "string", "Member label; default the lead"}},
       {"summary"}},
      {"card_submit",
       "Board cards: the card you're working on is done. A short summary for the owner: what you did, how you "
       "checked it, anything open. The card goes to review.",
       {{"summary"}},
       {"summary"}},
      {"card_ask",
       "Board cards: you need the owner's decision or information. One clear question; then end your turn and wait "
       "for the answer.",
       {{"question"}},
       {"question"}},
      {"card_comment", "Board cards: a short progress note on your card for the owner.", {{"text"}}, {"text"}},
      {"card_create",
       "Board cards: propose a follow-up card for the backlog (the owner decides when it's worked on). Don't start "
       "it yourself. In the lead's board chat, `status: ready` and `assignee` (a teammate's name) are allowed.",
       {{"title"}, {"body"}, {"status", "string", {}, {"backlog", "ready"}}, {"assignee"}},
       {"title"}},
      {"board_list",
       "Board chat (lead): every open card with its number, status, assignee and description, and who on the team "
       "is free."},
      {"board_update",
       "Board chat (lead): change a card by number. status `ready` starts it (a free teammate takes it), `backlog` "
       "parks it, `done` closes it; assignee is a teammate's name or `anyone`; title/description improve it.",
       {{"number", "integer"},
        {"status", "string", {}, {"backlog", "ready", "done"}},
        {"assignee"},
        {"title"},
        {"description"}},
       {"number"}},
      {"remember",
       "Board cards: keep a short note for your future cards (conventions, where things are, what the owner "
       "prefers). One fact per note.",
       {{"note"}},
       {"note"}},
      {"set_title",
       "Rename this session in Kelvo, e.g. when the task turns out to be something else.",
       {{"title", "string", "At most 6 words"}},
       {"title"}},
  };
  boost::json::array out;
  for (const auto& tool : catalogue) {
    boost::json::object entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = schema_of(tool);
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace kelvo::mcp
