/*
 * Turns configuration text into a `LoadedRepo` in stages: bounds check, TOML parse, record read,
 * prompt pattern check. A stage that fails adds its one error and returns before `config` is
 * assigned, so the default stays in place. Warnings for skipped keys are added only after the last
 * stage has passed. `load_repo` puts the reading of the file in front of this path, and
 * `validate_repo` rewrites the diagnostics that come out of it.
 */
#include "config/load_repo.h"

#include <re2/re2.h>

#include "config/line_col.h"
#include "config/read_text_file.h"
#include "config/toml_bounds.h"
#include "config/toml_record_reader.h"

namespace kelvo::config {
namespace {

Diagnostic error_at(std::string message, std::optional<toml::source_position> at) {
  Diagnostic d;
  d.message = std::move(message);
  d.severity = Severity::Error;
  if (at) {
    // The reader counts columns in characters, as `line_col` does.
    d.line = at->line;
    d.column = at->column;
  }
  return d;
}

// The first agent whose `prompt_regex` does not compile: a pattern the
// watch of its output would drop, leaving the agent never seen waiting.
std::optional<Diagnostic> broken_prompt_pattern(const toml::table& doc, const RepoConfig& config) {
  // `agents` is a map, so of several broken patterns the one under the smallest key is reported.
  for (const auto& [key, agent] : config.agents) {
    if (!agent.prompt_regex) continue;
    RE2::Options options;
    // RE2 logs a pattern that fails to compile unless told not to; here the failure travels in the
    // diagnostic instead.
    options.set_log_errors(false);
    const RE2 re(*agent.prompt_regex, options);
    if (re.ok()) continue;
    std::optional<toml::source_position> at;
    // When no node is found at the path, `at` stays empty and `error_at` sets neither line nor
    // column.
    if (const toml::node* node = doc.at_path(toml::path("agents").append(key).append("prompt_regex")).node()) {
      at = node->source().begin;
    }
    return error_at("agents." + key + ".prompt_regex does not compile: " + re.error(), at);
  }
  return std::nullopt;
}

}  // namespace

bool LoadedRepo::has_error() const {
  for (const Diagnostic& d : diagnostics) {
    if (d.severity == Severity::Error) return true;
  }
  return false;
}

LoadedRepo parse_repo(std::string_view text) {
  LoadedRepo out;
  out.exists = true;
  // A text over the bounds never reaches the reader: it could exhaust the
  // stack. It fails as a syntax error does, at the place over the bound.
  if (auto over = check_toml_bounds(text)) {
    const LineCol at = line_col(text, over->offset);
    Diagnostic d = error_at(std::move(over->message), std::nullopt);
    d.line = at.line;
    d.column = at.column;
    out.diagnostics.push_back(std::move(d));
    return out;
  }
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view("kelvo.toml"));
  } catch (const toml::parse_error& e) {
    std::optional<toml::source_position> at;
    if (e.source().begin.line > 0) at = e.source().begin;
    out.diagnostics.push_back(error_at(std::string(e.description()), at));
    return out;
  }
  RepoConfig config;
  TomlRecordReader reader;
  if (!reader.read_document(doc, config)) {
    out.diagnostics.push_back(error_at(reader.failure().message, reader.failure().at));
    return out;
  }
  if (auto broken = broken_prompt_pattern(doc, config)) {
    out.diagnostics.push_back(std::move(*broken));
    return out;
  }
  out.config = std::move(config);
  for (const std::string& path : reader.skipped()) {
    Diagnostic d;
    d.message = "unknown key `" + path + "` (ignored)";
    d.severity = Severity::Warning;
    out.diagnostics.push_back(std::move(d));
  }
  return out;
}

std::vector<Diagnostic> validate_repo(std::string_view text) {
  static constexpr std::string_view kFrom = " (ignored)";
  static constexpr std::string_view kTo = " (not in the kelvo.toml schema)";
  std::vector<Diagnostic> out = parse_repo(text).diagnostics;
  for (Diagnostic& d : out) {
    d.severity = Severity::Error;
    std::string& m = d.message;
    // A message ending in "`project.colour` (ignored)" now ends in "`project.colour` (not in the
    // kelvo.toml schema)". The search resumes after the inserted text, whose length differs from
    // that of the text it replaced.
    for (std::size_t at = m.find(kFrom); at != std::string::npos; at = m.find(kFrom, at + kTo.size())) {
      m.replace(at, kFrom.size(), kTo);
    }
  }
  return out;
}

LoadedRepo load_repo(const std::filesystem::path& root) {
  const std::filesystem::path path = root / "kelvo.toml";
  auto text = read_text_file(path);
  if (text) return parse_repo(*text);
  LoadedRepo out;
  if (text.error().is_not_found()) return out;
  out.exists = true;
  out.diagnostics.push_back(
      error_at("cannot read " + path.string() + ": " + text.error().message(), std::nullopt));
  return out;
}

}  // namespace kelvo::config
