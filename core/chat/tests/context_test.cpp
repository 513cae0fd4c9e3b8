/*
 * Checks the text that chat_context builds from a session, its repository's configuration and the
 * user's instructions. solo_session() supplies inputs with each section filled. One test compares
 * the complete text for them; the other applies one change per row to new inputs and expects the
 * head, a varying middle, the tools paragraph and a varying tail. The shared constants repeat
 * values from solo_session(), so the two must be changed together.
 */
#include "core/chat/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelvo::chat {
namespace {

// No team id is set, which makes the text say that the setup script has already run.
ContextInputs solo_session() {
  ContextInputs in;
  in.session.id = "01SESSION";
  in.session.branch = "kelvo/health-check";
  in.session.base_ref = "main";
  in.session.worktree_path = "/home/u/.kelvo/worktrees/01SESSION";
  // The first port becomes KELVO_PORT and later ones are numbered from 1, so 5174 is KELVO_PORT_1
  // and 5175 is KELVO_PORT_2.
  in.session.ports = {5173, 5174, 5175};
  in.repo_root = "/home/u/src/app";
  config::RepoConfig config;
  // The text shows the script on one line with its steps joined by `; `. The final line break must
  // not leave an empty step behind.
  config.setup.script = "npm ci\nnpm run build\n";
  // `web` is added before `api`, yet the text lists `api` first. `$KELVO_PORT` must reach the text
  // as written, without its value filled in.
  config.run["web"] = config::RunService{.cmd = "npm run dev -- --port $KELVO_PORT", .url = "http://localhost:5173"};
  // Without a URL the service's line ends after the command, with no arrow.
  config.run["api"] = config::RunService{.cmd = "cargo run"};
  in.config = config;
  // The blanks around the instructions are trimmed before they go under their heading.
  in.instructions = "  Write tests first.\n";
  return in;
}

// Holds the worktree path, branch, base and repository root of solo_session(). The rows of the
// second test all expect this head, so none of them may change those four values.
const std::string kHead =
    "You are running inside Kelvo, a desktop app where the user runs a team of coding agents in parallel. Kelvo "
    "renders your messages, tool calls and diffs in its own UI, so keep replies concise and use Markdown.\n\n"
    "## Your environment\n"
    "- You work in your own git worktree: /home/u/.kelvo/worktrees/01SESSION (branch `kelvo/health-check`, based on "
    "`main`). Edit files only there. The user's main checkout is /home/u/src/app; never modify it.\n"
    "- Never push, merge, rebase onto other branches or delete branches: the user does that from Kelvo after "
    "reviewing your diff. Commit only when asked.\n"
    "- Kelvo saves a checkpoint of the worktree after each of your turns, so the user can roll back.\n";
// This line stays even when the session has no ports, as the `no ports` row shows.
const std::string kEnvLine =
    "- Environment variables KELVO_ROOT, KELVO_WORKTREE, KELVO_BRANCH, KELVO_SESSION and KELVO_PORT* are set in "
    "your shell.\n";
const std::string kTools =
    "\n## Kelvo tools\nThe `kelvo` MCP server also has `session_info` (ports, services, branch), `checkpoint` (save a "
    "named restore point) and `set_title` (rename this session in Kelvo when the task changes).\n";
// Serves two cases: no configuration at all, and a configuration that defines no services.
const std::string kNoServers =
    "\n## Dev servers\nNone are defined in kelvo.toml yet. When you need one (web app, API, worker, database), use the "
    "`kelvo` MCP tool `service_define` with a command that uses $KELVO_PORT, instead of starting it in the background "
    "yourself: Kelvo runs it on this session's port, shows the user a preview and keeps it in kelvo.toml for the "
    "team. Then use service_logs, service_stop and service_start.\n";
// Still belongs to the environment list, so it comes right after the line on variables and before
// the next heading.
const std::string kApproval =
    "- The setup and dev-server commands in kelvo.toml are waiting for the user's approval in Kelvo, so setup_run and "
    "service_start don't work yet. If you need them, ask the user to review them (Review setup commands).\n";

// Fixes the order of the sections and the blank lines between them, which checks for single pieces
// would miss.
TEST(ChatContext, WholeTextOfASoloSession) {
  EXPECT_EQ(chat_context(solo_session()),
            kHead +
                "- Ports reserved for this session: KELVO_PORT=5173, KELVO_PORT_1=5174, KELVO_PORT_2=5175. Use them "
                "for anything that listens on a port; the project's usual ports may be taken by other sessions or by "
                "the user's own servers.\n" +
                kEnvLine +
                "- The setup script from kelvo.toml already ran in this worktree:\n"
                "  `npm ci; npm run build`\n"
                "\n## Dev servers (from kelvo.toml)\n"
                "Start, stop and read their logs with the `kelvo` MCP tools (service_start, service_stop, "
                "service_logs); Kelvo shows them to the user with a preview link. Don't start them yourself in the "
                "background.\n"
                "- `api`: `cargo run`\n"
                "- `web`: `npm run dev -- --port $KELVO_PORT` → http://localhost:5173\n" +
                kTools + "\n## The user's standing instructions\nWrite tests first.\n");
}

// Each case changes the solo session and names the text between the head
// and the tools paragraph, and what follows the tools paragraph.
TEST(ChatContext, PiecesByInput) {
  const std::string ran = "- The setup script from kelvo.toml already ran in this worktree:\n  `npm ci; npm run build`\n";
  // Starts with a line break because the environment list before it ends with only one; together
  // they make the blank line above the heading.
  const std::string servers =
      "\n## Dev servers (from kelvo.toml)\nStart, stop and read their logs with the `kelvo` MCP tools (service_start, "
      "service_stop, service_logs); Kelvo shows them to the user with a preview link. Don't start them yourself in "
      "the background.\n- `api`: `cargo run`\n- `web`: `npm run dev -- --port $KELVO_PORT` → http://localhost:5173\n";
  const std::string three_ports =
      "- Ports reserved for this session: KELVO_PORT=5173, KELVO_PORT_1=5174, KELVO_PORT_2=5175. Use them for anything "
      "that listens on a port; the project's usual ports may be taken by other sessions or by the user's own "
      "servers.\n";
  const std::string instructions = "\n## The user's standing instructions\nWrite tests first.\n";
  // `change` edits the inputs in place. Only `middle` and `tail` are given per row, as the parts
  // around them stay the same.
  struct Case {
    std::string what;
    std::function<void(ContextInputs&)> change;
    std::string middle;  // after the head, before the tools paragraph
    std::string tail;    // after the tools paragraph
  };
  // A team id changes nothing but the setup passage, which now asks for one call of `setup_run`. A
  // script made of blanks counts as no script. U+3000, the ideographic space, counts as blank too,
  // so trimming limited to ASCII would leave an empty instructions section behind.
  const Case cases[] = {
      {"one port", [](auto& in) { in.session.ports = {5173}; },
       "- Ports reserved for this session: KELVO_PORT=5173. Use them for anything that listens on a port; the "
       "project's usual ports may be taken by other sessions or by the user's own servers.\n" +
           kEnvLine + ran + servers,
       instructions},
      {"no ports", [](auto& in) { in.session.ports.clear(); }, kEnvLine + ran + servers, instructions},
      {"a team member's setup has not run", [](auto& in) { in.session.team_id = "01TEAM"; },
       three_ports + kEnvLine +
           "- The setup script from kelvo.toml has NOT run in this worktree yet:\n  `npm ci; npm run build`\n  Before "
           "you run the app or the tests, call the `kelvo` tool `setup_run` once (don't run these steps by hand). "
           "Reading and editing need no setup.\n" +
           servers,
       instructions},
      {"a blank setup script", [](auto& in) { in.config->setup.script = " \n\t "; }, three_ports + kEnvLine + servers,
       instructions},
      {"commands awaiting approval, no services",
       [](auto& in) {
         // Script and services go away first, so the approval line in the expected text can only
         // come from the flag.
         in.config->setup.script.reset();
         in.config->run.clear();
         in.needs_approval = true;
       },
       three_ports + kEnvLine + kApproval + kNoServers, instructions},
      {"no configuration", [](auto& in) { in.config.reset(); }, three_ports + kEnvLine + kNoServers, instructions},
      {"blank instructions", [](auto& in) { in.instructions = "\n \u3000"; }, three_ports + kEnvLine + ran + servers,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Inputs are built anew for each row, so a change cannot leak into the next. The changes may
    // use `in.config->` because solo_session() always sets a configuration.
    ContextInputs in = solo_session();
    c.change(in);
    EXPECT_EQ(chat_context(in), kHead + c.middle + kTools + c.tail);
  }
}

}  // namespace
}  // namespace kelvo::chat
