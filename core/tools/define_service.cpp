/*
 * Adds a service to a worktree's kelvo.toml by appending text rather than rewriting the parsed
 * file, so what the user wrote, comments included, stays as it was. add_service_to_repo_config
 * does the reading and writing, and with_service between them works on text alone.
 */
#include "core/tools/define_service.h"


#include <cerrno>
#include <system_error>

#include "config/load_repo.h"
#include "config/read_text_file.h"
#include "config/toml_line_string.h"
#include "config/write_repo_file.h"
#include "core/git/safe_relative.h"

namespace kelvo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "kelvo.toml";

}  // namespace

bool valid_service_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Puts the name into the table header unquoted and does not check it, so the caller must have
// passed it through valid_service_name: a name like "a.b" would open a nested table.
Result<std::string> with_service(std::string text, const ServiceDefinition& service) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n[run." + service.name + "]\ncmd = " + config::toml_line_string(service.cmd) + "\n";
  if (service.url) text += "url = " + config::toml_line_string(*service.url) + "\n";
  if (service.cwd) {
    auto safe = git::safe_relative(*service.cwd);
    if (!safe) return std::move(safe).error();
    text += "cwd = " + config::toml_line_string(*service.cwd) + "\n";
  }
  // The whole text is parsed, not just the new table, because the two can clash: TOML forbids a
  // second [run.web]. Diagnostics below Error do not stop the write.
  const config::LoadedRepo parsed = config::parse_repo(text);
  for (const config::Diagnostic& d : parsed.diagnostics) {
    if (d.severity == config::Severity::Error) {
      return Error::invalid("that would make kelvo.toml invalid: " + d.message);
    }
  }
  return text;
}

Result<void> add_service_to_repo_config(const fs::path& worktree, const ServiceDefinition& service) {
  auto where = config::locate_repo_file(worktree, kFileName);
  if (!where) return std::move(where).error();

  std::string current;
  auto read = config::read_text_file(where->path());
  if (read) {
    current = std::move(*read);
  } else if (!read.error().is_not_found()) {
    // Writing over a file that could not be read would lose it.
    return Error::invalid("cannot read kelvo.toml: " + read.error().message());
  }

  auto text = with_service(std::move(current), service);
  if (!text) return std::move(text).error();
  return config::write_repo_file(where->root, where->relative, *text, 0644);
}

}  // namespace kelvo::tools
