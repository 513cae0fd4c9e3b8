// The pure pieces of launching a chat agent: which configured agent flags
// it may be given, which files it must never read, and the tool-server file
// that makes it start the core's tools bridge.
//
// No I/O and no state: any thread. `safe_agent_args` logs each flag it
// drops as the warning "ignoring agent flag from kelvo.toml" with the field
// `flag` (the flag name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace kelvo::chat {

// `args` without the flags that would let a repository's configuration
// widen what the agent may do (tools, directories, settings, tool servers,
// system prompts, permissions). A refused flag written without "=" takes
// its value along: the next argument when that is not empty and does not
// begin with "-". Flag names are compared exactly, case included.
std::vector<std::string> safe_agent_args(const std::vector<std::string>& args);

// The read rules a chat agent is denied, in order: the core's token,
// address, settings, database and its journal files, the account's secret
// and the files written in its place, and the sessions' logs (which hold
// other sessions' hook tokens) in `data_dir`; then the user's SSH, cloud,
// GnuPG, GitHub, netrc, Docker and Kubernetes credentials. `data_dir` is
// absolute, so its rules begin with "Read(//".
std::vector<std::string> denied_reads(std::string_view data_dir);

// The rule that denies reading another project's uploads folder.
std::string denied_uploads(std::string_view uploads_dir);

// "http://127.0.0.1:{port}/hooks/{token}": where a session's agent tools
// and hooks report.
std::string hook_url(std::uint16_t port, std::string_view hook_token);

// The program the agent starts as its tool server: the hook command line
// without surrounding white space and its trailing " hook", or "kelvo-core"
// when it does not end that way; then without the double quotes at either
// end.
std::string tool_bridge_command(std::string_view hook_command);

// The content of a session's `mcp.json`: the one server "kelvo", run as the
// tools bridge (`tool_bridge_command` with the argument "mcp") over stdio,
// with KELVO_HOOK_URL = `hook_url`.
boost::json::value mcp_config(std::string_view hook_command, std::uint16_t port, std::string_view hook_token);

}  // namespace kelvo::chat
