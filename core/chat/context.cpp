/*
 * Builds the context as one growing string in a fixed order: environment bullets, dev servers, the
 * core's tools, the team and board blocks, then the user's instructions. The helpers append
 * complete lines to the caller's string or leave it alone, so `chat_context` calls them without
 * checking their input first. A piece whose input is absent drops out with its heading, except dev
 * servers, which have a text for both cases. `Chat::codex_turn` puts the result before the message
 * only when it does not resume a thread.
 */
#include "core/chat/context.h"

#include "base/unicode.h"

namespace kelvo::chat {

namespace {

// The first port has no number in its name and the others count from 1: {4100, 4101, 4102} gives
// KELVO_PORT=4100, KELVO_PORT_1=4101 and KELVO_PORT_2=4102. The empty check must come first, since
// `ports[0]` is read without a bounds check.
void append_ports(std::string& out, const std::vector<std::uint16_t>& ports) {
  if (ports.empty()) return;
  out += "- Ports reserved for this session: KELVO_PORT=" + std::to_string(ports[0]);
  for (std::size_t i = 1; i < ports.size(); ++i) {
    out += ", KELVO_PORT_" + std::to_string(i) + "=" + std::to_string(ports[i]);
  }
  out +=
      ". Use them for anything that listens on a port; the project's usual ports may be taken by other sessions or "
      "by the user's own servers.\n";
}

void append_setup(std::string& out, const ContextInputs& in) {
  if (!in.config || !in.config->setup.script) return;
  const std::string_view script = trim_white_space(*in.config->setup.script);
  if (script.empty()) return;
  std::string shown;
  // Line breaks become `; ` so that the script fits in one code span on one line: `npm ci` and
  // `npm test` on two lines show as `npm ci; npm test`. Only this shown copy changes.
  for (char c : script) {
    if (c == '\n') {
      shown += "; ";
    } else {
      shown += c;
    }
  }
  if (in.session.team_id) {
    // A team member's worktree is made without running the setup script.
    out += "- The setup script from kelvo.toml has NOT run in this worktree yet:\n  `" + shown +
           "`\n  Before you run the app or the tests, call the `kelvo` tool `setup_run` once (don't run these steps by "
           "hand). Reading and editing need no setup.\n";
  } else {
    out += "- The setup script from kelvo.toml already ran in this worktree:\n  `" + shown + "`\n";
  }
}

void append_dev_servers(std::string& out, const ContextInputs& in) {
  // An absent config and an empty `run` map both fall through to the text about defining a first
  // service.
  if (in.config && !in.config->run.empty()) {
    out +=
        "\n## Dev servers (from kelvo.toml)\nStart, stop and read their logs with the `kelvo` MCP tools "
        "(service_start, service_stop, service_logs); Kelvo shows them to the user with a preview link. Don't start "
        "them yourself in the background.\n";
    // The map keeps the names in byte order.
    for (const auto& [name, service] : in.config->run) {
      out += "- `" + name + "`: `" + service.cmd + "`";
      if (service.url) out += " → " + *service.url;
      out += "\n";
    }
    return;
  }
  out +=
      "\n## Dev servers\nNone are defined in kelvo.toml yet. When you need one (web app, API, worker, database), use "
      "the `kelvo` MCP tool `service_define` with a command that uses $KELVO_PORT, instead of starting it in the "
      "background yourself: Kelvo runs it on this session's port, shows the user a preview and keeps it in kelvo.toml "
      "for the team. Then use service_logs, service_stop and service_start.\n";
}


}  // namespace

std::string chat_context(const ContextInputs& in) {
  const types::Session& s = in.session;
  std::string out =
      "You are running inside Kelvo, a desktop app where the user runs a team of coding agents in parallel. Kelvo "
      "renders your messages, tool calls and diffs in its own UI, so keep replies concise and use Markdown.\n\n"
      "## Your environment\n";
  out += "- You work in your own git worktree: " + s.worktree_path + " (branch `" + s.branch + "`, based on `" +
         s.base_ref + "`). Edit files only there. The user's main checkout is " + in.repo_root +
         "; never modify it.\n";
  out +=
      "- Never push, merge, rebase onto other branches or delete branches: the user does that from Kelvo after "
      "reviewing your diff. Commit only when asked.\n";
  out += "- Kelvo saves a checkpoint of the worktree after each of your turns, so the user can roll back.\n";
  append_ports(out, s.ports);
  out +=
      "- Environment variables KELVO_ROOT, KELVO_WORKTREE, KELVO_BRANCH, KELVO_SESSION and KELVO_PORT* are set in "
      "your shell.\n";
  append_setup(out, in);
  if (in.needs_approval) {
    out +=
        "- The setup and dev-server commands in kelvo.toml are waiting for the user's approval in Kelvo, so setup_run "
        "and service_start don't work yet. If you need them, ask the user to review them (Review setup commands).\n";
  }
  // Bullets for the environment section have to be appended before this call, which opens the next
  // heading.
  append_dev_servers(out, in);
  out +=
      "\n## Kelvo tools\nThe `kelvo` MCP server also has `session_info` (ports, services, branch), `checkpoint` "
      "(save a named restore point) and `set_title` (rename this session in Kelvo when the task changes).\n";
  // Both blocks take the lookup by reference, so the null check has to come first; either block
  // may still come back empty.
  if (in.place) {
    out += team_block(in.session, *in.place, in.branch_of);
    out += board_block(in.session, *in.place);
  }
  const std::string_view instructions = trim_white_space(in.instructions);
  if (!instructions.empty()) {
    out += "\n## The user's standing instructions\n";
    out += instructions;
    out += "\n";
  }
  return out;
}

}  // namespace kelvo::chat
