#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "config/repo_schema.h"
#include "json/writer.h"

namespace {

// `kelvo-core schema`: the JSON Schema of kelvo.toml, indented, on stdout.
int print_schema() {
  std::string out;
  kelvo::json::Writer(out, kelvo::json::Style::Indented).value(kelvo::config::repo_schema());
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kelvo-core: run several AI coding agents side by side on your git repositories"};
  app.set_version_flag("--version", std::string(KELVO_VERSION));
  CLI::App* schema = app.add_subcommand("schema", "Print the JSON Schema of kelvo.toml");
  CLI11_PARSE(app, argc, argv);
  if (schema->parsed()) return print_schema();
  return 0;
}
