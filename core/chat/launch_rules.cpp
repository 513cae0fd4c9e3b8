/*
 * Prepares the strings and JSON that an agent is launched with: filtered arguments, read rules to
 * deny, and the tool-server document. The argument filter checks flags against a fixed list and
 * carries one bit of state from a refused flag to the argument after it. The tool-server document
 * is put together from the hook address and the bridge program, which are derived here too.
 * Nothing is kept between calls.
 */
#include "core/chat/launch_rules.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/unicode.h"
#include "core/log/log.h"

namespace kelvo::chat {

namespace {

constexpr std::string_view kRefusedFlags[] = {
    "--tools",          "--add-dir",          "--settings",           "--mcp-config",
    "--plugin-dir",     "--allowedTools",     "--allowed-tools",      "--system-prompt",
    "--permission-mode", "--disallowedTools", "--setting-sources",    "--disallowed-tools",
    "--strict-mcp-config", "--append-system-prompt", "--permission-prompt-tool",
    "--dangerously-skip-permissions"};

bool refused(std::string_view flag) {
  for (std::string_view r : kRefusedFlags) {
    if (flag == r) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> safe_agent_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  bool skip_value = false;
  for (const std::string& arg : args) {
    // An argument that begins with "-" is not taken as the value but goes through the check below,
    // so `--tools --settings f` loses all three.
    if (skip_value) {
      skip_value = false;
      // The value of the refused flag before it.
      if (arg.empty() || arg.front() != '-') continue;
    }
    const std::size_t eq = arg.find('=');
    // Without "=" `eq` is npos, and substr then takes the whole argument.
    const std::string_view flag = std::string_view(arg).substr(0, eq);
    if (!refused(flag)) {
      kept.push_back(arg);
      continue;
    }
    log::warn("kelvo_core::chat", "ignoring agent flag from kelvo.toml", {{"flag", flag}});
    // Only a flag without "=" can have its value in the next argument: `--tools Bash -v` leaves
    // `-v`, while `--tools=Bash x` leaves `x`.
    skip_value = eq == std::string::npos;
  }
  return kept;
}

std::vector<std::string> denied_reads(std::string_view data_dir) {
  std::vector<std::string> rules;
  const std::string dir(data_dir);
  for (const char* name : {"core.token", "core.json", "settings.json", "kelvo.db", "kelvo.db-wal", "kelvo.db-shm"}) {
    // `dir` brings its own leading slash: "/home/u/data" gives "Read(//home/u/data/core.token)".
    rules.push_back("Read(/" + dir + "/" + name + ")");
  }
  for (const char* path :
       {"~/.ssh/**", "~/.aws/**", "~/.gnupg/**", "~/.config/gh/**", "~/.netrc", "~/.docker/config.json", "~/.kube/**"}) {
    rules.push_back("Read(" + std::string(path) + ")");
  }
  // The account's refresh token, the files written in place of the secret,
  // the core's address and the settings, and the sessions' logs (their
  // tool-server files hold the other sessions' hook tokens).
  for (const char* name : {"account.secret", "account.tmp", "core.tmp", "settings.tmp"}) {
    rules.push_back("Read(/" + dir + "/" + name + ")");
  }
  rules.push_back("Read(/" + dir + "/logs/**)");
  return rules;
}

std::string denied_uploads(std::string_view uploads_dir) { return "Read(/" + std::string(uploads_dir) + "/**)"; }

std::string hook_url(std::uint16_t port, std::string_view hook_token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/hooks/" + std::string(hook_token);
}

std::string tool_bridge_command(std::string_view hook_command) {
  constexpr std::string_view kHook = " hook";
  std::string_view command = trim_white_space(hook_command);
  // The suffix goes before the quotes, which it would otherwise hide: `"/opt/kelvo-core" hook`
  // becomes `"/opt/kelvo-core"`, then `/opt/kelvo-core`.
  if (command.size() >= kHook.size() && command.ends_with(kHook)) {
    command.remove_suffix(kHook.size());
  } else {
    command = "kelvo-core";
  }
  while (!command.empty() && command.front() == '"') command.remove_prefix(1);
  while (!command.empty() && command.back() == '"') command.remove_suffix(1);
  // Copied out, since `command` is only a view into the caller's text or the literal.
  return std::string(command);
}

boost::json::value mcp_config(std::string_view hook_command, std::uint16_t port, std::string_view hook_token) {
  boost::json::object env;
  env["KELVO_HOOK_URL"] = hook_url(port, hook_token);
  boost::json::object server;
  server["args"] = boost::json::array{"mcp"};
  server["command"] = tool_bridge_command(hook_command);
  server["env"] = std::move(env);
  server["type"] = "stdio";
  boost::json::object servers;
  servers["kelvo"] = std::move(server);
  boost::json::object doc;
  doc["mcpServers"] = std::move(servers);
  return doc;
}

}  // namespace kelvo::chat
