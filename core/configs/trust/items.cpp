/*
 * Reduces the runnable parts of a configuration to one fingerprint in three steps: each part is
 * written as JSON text, each text is digested into the item map, and the map is written and
 * digested in turn. The texts exist only to be digested, so their exact form matters: changing a
 * key, the order of keys or the way an absent value is written changes the digests, and approvals
 * stored earlier no longer match.
 */
#include "core/configs/trust/items.h"

#include <vector>

#include "base/unicode.h"
#include "json/writer.h"

namespace kelvo::configs::trust {

namespace {

// Keeps the order of the list, so swapping two arguments gives another digest.
void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

// An absent value is written as null and an empty one as "", so the two digest differently.
void write_optional(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_env(json::Writer& w, const config::TextMap& env) {
  w.begin_object();
  for (const auto& [name, value] : env) {  // std::map: ascending byte order
    w.key(name);
    w.string(value);
  }
  w.end_object();
}

std::string service_text(const config::RunService& service) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cmd");
  w.string(service.cmd);
  w.key("url");
  write_optional(w, service.url);
  w.key("cwd");
  write_optional(w, service.cwd);
  w.key("env");
  write_env(w, service.env);
  w.end_object();
  return out;
}

std::string agent_text(const config::AgentConfig& agent) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("model");
  write_optional(w, agent.model);
  w.key("args");
  write_strings(w, agent.args);
  w.key("cmd");
  write_optional(w, agent.cmd);
  w.key("env");
  write_env(w, agent.env);
  w.key("prompt_regex");
  write_optional(w, agent.prompt_regex);
  w.key("idle_seconds");
  if (agent.idle_seconds) {
    w.uinteger(*agent.idle_seconds);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace

bool section_empty(const config::ScriptSection& section) {
  // A shell that is set counts as content even when its list is empty.
  return (!section.script || is_blank(*section.script)) && section.copy.empty() &&
         section.symlink.empty() && !section.shell;
}

std::string script_text(const config::ScriptSection& section) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("script");
  write_optional(w, section.script);
  w.key("copy");
  write_strings(w, section.copy);
  w.key("symlink");
  write_strings(w, section.symlink);
  w.key("shell");
  if (section.shell) {
    write_strings(w, *section.shell);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string script_digest(const config::ScriptSection& section) {
  return sha256_hex(script_text(section));
}

TrustItems trust_items(const config::RepoConfig& config) {
  TrustItems items;
  if (!section_empty(config.setup)) items["setup"] = script_digest(config.setup);
  if (!section_empty(config.teardown)) items["teardown"] = script_digest(config.teardown);
  // The prefix keeps the kinds apart: a service and a variable both named "x" become "run.x" and
  // "env.x" instead of overwriting each other.
  for (const auto& [name, service] : config.run) {
    items["run." + name] = sha256_hex(service_text(service));
  }
  for (const auto& [name, value] : config.env) {
    std::string text;
    json::append_string(text, value);
    items["env." + name] = sha256_hex(text);
  }
  for (const auto& [id, agent] : config.agents) {
    items["agents." + id] = sha256_hex(agent_text(agent));
  }
  return items;
}

std::optional<std::string> fingerprint(const TrustItems& items) {
  // An empty map would otherwise be digested as "{}" and look like something to approve.
  if (items.empty()) return std::nullopt;
  std::string text;
  json::Writer w(text);
  w.begin_object();
  // The map is sorted by name, so the order in which items were added has no effect.
  for (const auto& [name, digest] : items) {
    w.key(name);
    w.string(digest);
  }
  w.end_object();
  return sha256_hex(text);
}

std::optional<std::string> fingerprint(const config::RepoConfig& config) {
  return fingerprint(trust_items(config));
}

}  // namespace kelvo::configs::trust
