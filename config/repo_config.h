// The parsed form of a project's `kelvo.toml`.
//
// Every section and key may be left out of the file; a default-constructed
// `RepoConfig` is the configuration of an empty (or missing) file. Maps keep
// their entries in ascending byte order of their keys, which is the order
// every consumer visits them in.
//
// Each record is declared once (Boost.Describe plus its `record_spec` table
// of keys, descriptions and defaults); the TOML reader, the JSON form and
// the JSON Schema are all derived from these declarations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "json/record.h"

namespace kelvo::config {

using TextMap = std::map<std::string, std::string>;

// `[project]`: display name and branch settings.
struct ProjectSection {
  std::optional<std::string> name;
  std::optional<std::string> base_branch;
  std::optional<std::string> default_agent;
  std::optional<std::string> branch_prefix;
  // The team template suggested for the project (not the roster in `[team]`).
  std::optional<std::string> team;

  bool operator==(const ProjectSection&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProjectSection, (), (name, base_branch, default_agent, branch_prefix, team))
json::RecordSpec record_spec(const ProjectSection*);

// `[setup]` and `[teardown]`.
struct ScriptSection {
  std::optional<std::string> script;
  std::vector<std::string> copy;
  std::vector<std::string> symlink;
  // An empty list is kept apart from an absent one: it still makes the
  // section count as holding a command, though it runs like an absent one.
  std::optional<std::vector<std::string>> shell;

  bool operator==(const ScriptSection&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScriptSection, (), (script, copy, symlink, shell))
json::RecordSpec record_spec(const ScriptSection*);

// One `[run.<name>]` dev server. `cmd` is the only required key of the file.
struct RunService {
  std::string cmd;
  std::optional<std::string> url;
  std::optional<std::string> cwd;
  TextMap env;

  bool operator==(const RunService&) const = default;
};
BOOST_DESCRIBE_STRUCT(RunService, (), (cmd, url, cwd, env))
json::RecordSpec record_spec(const RunService*);

// One `[agents.<id>]` entry: overrides of a built-in agent, or a custom agent
// when the id is not built in and `cmd` is present (even empty).
struct AgentConfig {
  std::optional<std::string> model;
  std::vector<std::string> args;
  std::optional<std::string> cmd;
  TextMap env;
  std::optional<std::string> prompt_regex;
  std::optional<std::uint64_t> idle_seconds;

  bool operator==(const AgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (), (model, args, cmd, env, prompt_regex, idle_seconds))
json::RecordSpec record_spec(const AgentConfig*);

// The quiet time after which a custom agent counts as idle: `idle_seconds`,
// or 4 seconds when absent. Huge values saturate at a span that still means
// "never" but cannot overflow when added to a clock reading.
std::chrono::milliseconds idle_after(const AgentConfig& agent);

// `[ports]`.
struct PortsSection {
  std::optional<std::uint16_t> extra;

  bool operator==(const PortsSection&) const = default;
};
BOOST_DESCRIBE_STRUCT(PortsSection, (), (extra))
json::RecordSpec record_spec(const PortsSection*);

// One `[[team.members]]` entry of the project's lasting roster.
struct TeamMemberConfig {
  std::string id;
  std::string name;
  std::string role;
  std::optional<std::string> strengths;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> photo;

  bool operator==(const TeamMemberConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(TeamMemberConfig, (), (id, name, role, strengths, agent, model, photo))
json::RecordSpec record_spec(const TeamMemberConfig*);

// `[team]`: the roster in file order, the lead first.
struct TeamSection {
  std::vector<TeamMemberConfig> members;

  bool operator==(const TeamSection&) const = default;
};
BOOST_DESCRIBE_STRUCT(TeamSection, (), (members))
json::RecordSpec record_spec(const TeamSection*);

// The whole file.
struct RepoConfig {
  ProjectSection project;
  ScriptSection setup;
  std::map<std::string, RunService> run;
  ScriptSection teardown;
  TextMap env;
  std::map<std::string, AgentConfig> agents;
  TextMap checks;
  PortsSection ports;
  TeamSection team;

  bool operator==(const RepoConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(RepoConfig, (), (project, setup, run, teardown, env, agents, checks, ports, team))
json::RecordSpec record_spec(const RepoConfig*);

}  // namespace kelvo::config
