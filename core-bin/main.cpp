// kelvo-core: the command line. Parses the arguments, installs nothing for a
// usage error (status 2), and runs exactly one subcommand on the runtime;
// its error, if any, is reported on standard error with status 1. Help
// (`-h`, `--help`, `help [SUBCOMMAND]`) and the version (`--version`,
// `version`) go to standard output with status 0, before anything starts.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/result.h"
#include "config/repo_schema.h"
#include "core-bin/error_report.h"
#include "core-bin/hook_forward.h"
#include "core-bin/openapi.h"
#include "core-bin/pretty_json.h"
#include "core-bin/serve.h"
#include "core/app/version.h"
#include "core/log/log.h"
#include "core/process/group_record.h"
#include "core/runtime/heap.h"
#include "core/runtime/task.h"
#include "core/tools/bridge/bridge.h"

namespace {

using kelvo::Error;
using kelvo::Result;
using kelvo::runtime::awaitable;

enum class Command { serve, openapi, schema, hook, mcp };

struct Cli {
  Command command = Command::serve;
  kelvo::corebin::CoreOptions core;
  bool log_json = false;
  std::optional<std::string> payload;
};

Result<void> print_document(const boost::json::value& doc, bool sort_keys) {
  std::string text = kelvo::corebin::pretty_json(doc, sort_keys);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error("cannot write the document to standard output");
  }
  return kelvo::ok();
}

// A port number as the command line takes it: decimal digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether the `serve` arguments give the flag `name` a value ("--name=..."):
// the parser reads such a value as the flag's (`=1`, `=true`, even `=`
// switch it on), but a flag takes none. The root command takes no option
// with a value, so its first argument that is not an option is the
// subcommand; "--" ends the options.
bool flag_given_a_value(int argc, char** argv, std::string_view name) {
  int i = 1;
  while (i < argc && argv[i][0] == '-') ++i;
  if (i >= argc || std::string_view(argv[i]) != "serve") return false;
  for (++i; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return true;
  }
  return false;
}

awaitable<Result<void>> run_command(Cli cli) {
  switch (cli.command) {
    case Command::serve:
      kelvo::log::init_tracing(cli.log_json);
      co_return co_await kelvo::corebin::run_core(std::move(cli.core));
    case Command::openapi:
      co_return print_document(kelvo::corebin::openapi_document(), false);
    case Command::schema:
      co_return print_document(kelvo::config::repo_schema(), true);
    case Command::hook:
      co_await kelvo::corebin::forward_hook(std::move(cli.payload));
      co_return kelvo::ok();
    case Command::mcp:
      co_return co_await kelvo::mcp::serve_mcp_stdio(STDIN_FILENO, STDOUT_FILENO, std::chrono::seconds(120));
  }
  co_return kelvo::ok();
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an error to handle, never a reason
  // for the process to end.
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Kelvo core daemon", "kelvo-core"};
  // Set before the subcommands are added: each inherits both spellings.
  app.set_help_flag("-h,--help", "Print help");
  const std::string version_text = "kelvo-core " + std::string(kelvo::app::kVersion);
  app.set_version_flag("--version", version_text);
  app.require_subcommand(0, 1);
  app.failure_message(CLI::FailureMessage::help);

  Cli cli;
  auto* serve = app.add_subcommand("serve", "Run the daemon (default)");
  // KELVO_PORT_PREF is read below, for `serve` and the bare command alike:
  // the parser's own environment option would apply only when `serve` is
  // named.
  auto* port_opt = serve->add_option("--port", cli.core.port,
                                     "Preferred port on 127.0.0.1 (falls back to a random free port; 0 = random)")
                       ->check(CLI::Range(0, 65535))
                       ->default_val(4747);
  serve->footer("Environment: KELVO_PORT_PREF sets the preferred port when --port is not given.");
  std::string data_dir;
  auto* data_dir_opt =
      serve->add_option("--data-dir", data_dir, "Data directory (defaults to the OS location or $KELVO_DATA_DIR)");
  // A flag, given at most once; the parser alone would also take
  // `--log-json=1` (see `flag_given_a_value`).
  serve->add_flag("--log-json", cli.log_json, "Log as JSON lines")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  serve->add_option("--device-kind", cli.core.device_kind,
                    "How this core registers with the Kelvo account: desktop, server or cli")
      ->check(CLI::IsMember({"desktop", "server", "cli"}))
      ->default_val("cli");

  auto* openapi = app.add_subcommand("openapi", "Print the OpenAPI document as JSON");
  auto* schema = app.add_subcommand("schema", "Print the JSON Schema for kelvo.toml");
  auto* hook = app.add_subcommand(
      "hook",
      "Called by agent hooks: forwards the event (stdin, or the JSON argument Codex `notify` passes) to "
      "$KELVO_HOOK_URL");
  std::string payload;
  auto* payload_opt = hook->add_option("payload", payload);
  auto* mcp = app.add_subcommand("mcp", "MCP server (stdio) with Kelvo's tools for chat agents; talks to $KELVO_HOOK_URL");
  // What a newcomer types first: the words answer as the options do.
  auto* help = app.add_subcommand("help", "Print this help, or a subcommand's");
  std::string help_topic;
  auto* help_topic_opt = help->add_option("subcommand", help_topic, "The subcommand to describe")
                             ->check(CLI::IsMember({"serve", "openapi", "schema", "hook", "mcp", "help", "version"}));
  auto* version = app.add_subcommand("version", "Print the version");
  // Started by a serving core only (`kGroupGuardCommand`): hidden.
  auto* group_guard = app.add_subcommand(std::string(kelvo::corebin::kGroupGuardCommand), "")->group("");

  try {
    app.parse(argc, argv);
    if (serve->parsed() && flag_given_a_value(argc, argv, "--log-json")) {
      throw CLI::ArgumentMismatch("--log-json takes no value");
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  if (help->parsed()) {
    // The texts `--help` prints: the parser's own help would describe the
    // `help` subcommand that was just parsed.
    std::string text = help_topic_opt->count() > 0
                           ? app.get_subcommand(help_topic)->help(app.get_name())
                           : app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    std::cout << text << std::flush;
    return 0;
  }
  if (version->parsed()) {
    std::cout << version_text << std::endl;
    return 0;
  }
  if (group_guard->parsed()) {
    // Its input ends when the core that started it ends; no runtime is
    // needed to wait for that.
    kelvo::process::guard_groups(STDIN_FILENO);
    return 0;
  }

  if (openapi->parsed()) {
    cli.command = Command::openapi;
  } else if (schema->parsed()) {
    cli.command = Command::schema;
  } else if (hook->parsed()) {
    cli.command = Command::hook;
    if (payload_opt->count() > 0) cli.payload = payload;
  } else if (mcp->parsed()) {
    cli.command = Command::mcp;
  } else {
    // `serve`, named or not: a bare `kelvo-core` is `kelvo-core serve` with
    // the options' defaults, the port preference of the environment
    // included.
    cli.command = Command::serve;
    if (port_opt->count() == 0) {
      if (const char* pref = std::getenv("KELVO_PORT_PREF")) {
        auto port = parse_port(pref);
        if (!port) {
          std::cerr << "error: invalid value '" << pref << "' of KELVO_PORT_PREF for '--port <PORT>': "
                    << "expected an integer from 0 to 65535\n\n"
                    << serve->help(app.get_name());
          return 2;
        }
        cli.core.port = *port;
      }
    }
    if (data_dir_opt->count() > 0) cli.core.data_dir = data_dir;
    // Any value, the empty one included, switches agent-written titles off.
    cli.core.ai_titles_allowed = std::getenv("KELVO_NO_AI_TITLES") == nullptr;
  }

  Result<void> result = kelvo::ok();
  if (cli.command == Command::serve) kelvo::runtime::tune_heap();
  {
    // The tools bridge handles one message at a time: one io thread serves
    // it without handing each step to another thread.
    kelvo::runtime::Runtime::Options options;
    if (cli.command == Command::mcp) options.io_threads = 1;
    options.connection_contexts = cli.command == Command::serve;
    kelvo::runtime::Runtime rt(options);
    try {
      result = kelvo::runtime::block_on(rt, run_command(std::move(cli)));
    } catch (const std::exception& e) {
      result = Error(e.what());
    }
  }
  if (!result) {
    std::string report = "Error: " + kelvo::corebin::error_report(result.error()) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
