#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"kelvo-core: run several AI coding agents side by side on your git repositories"};
  app.set_version_flag("--version", std::string(KELVO_VERSION));
  CLI11_PARSE(app, argc, argv);
  return 0;
}
