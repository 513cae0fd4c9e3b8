// Reading a kelvo.toml from any bytes: never a crash, and the result keeps
// its shape (an error comes alone, with the default configuration).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/load_repo.h"

using namespace kelvo::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const LoadedRepo loaded = parse_repo(text);
  if (!loaded.exists) std::abort();
  if (loaded.has_error() && (loaded.diagnostics.size() != 1 || !(loaded.config == RepoConfig{}))) {
    std::abort();
  }
  for (const Diagnostic& d : loaded.diagnostics) {
    if (d.line.has_value() != d.column.has_value()) std::abort();
    if (d.severity == Severity::Warning && d.line) std::abort();
  }
  if (validate_repo(text).size() != loaded.diagnostics.size()) std::abort();
  return 0;
}
