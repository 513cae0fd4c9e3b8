// Registered projects and the request bodies that register, create and
// change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/config_diagnostic.h"
#include "json/record.h"

namespace kelvo::types {

struct Project {
  std::string id;
  std::string name;
  std::string root_path;
  std::string default_base_branch;
  // Absent when the project has no agent of its own, so the global default applies.
  std::optional<std::string> default_agent;
  std::int64_t created_at = 0;
  // Holds warnings as well as errors, so a list that isn't empty may still contain no error.
  std::vector<ConfigDiagnostic> config_diagnostics;
  bool has_config = false;
  // Starts empty, which is none of the three states, so the code that fills a Project has to set
  // it.
  std::string trust;  // trusted | needs_approval | none
};
// Boost.Describe knows only the members listed here. One added to the struct but left out of this
// list still compiles, yet code that walks the description won't see it.
BOOST_DESCRIBE_STRUCT(Project, (),
                      (id, name, root_path, default_base_branch, default_agent, created_at, config_diagnostics,
                       has_config, trust))
json::RecordSpec record_spec(const Project*);

struct RegisterProject {
  std::string path;
  bool init = false;
};
BOOST_DESCRIBE_STRUCT(RegisterProject, (), (path, init))
json::RecordSpec record_spec(const RegisterProject*);

// Every field optional: absent and null both leave the setting unchanged.
struct UpdateProject {
  std::optional<std::string> name;
  std::optional<std::string> default_base_branch;
  // Three cases: absent leaves the agent as it is, "" clears it, and a text such as "codex"
  // replaces it.
  std::optional<std::string> default_agent;
};
BOOST_DESCRIBE_STRUCT(UpdateProject, (), (name, default_base_branch, default_agent))
json::RecordSpec record_spec(const UpdateProject*);

struct CreateWorkspace {
  std::string name;
  std::optional<std::string> parent;
  std::optional<std::string> team;
};
BOOST_DESCRIBE_STRUCT(CreateWorkspace, (), (name, parent, team))
json::RecordSpec record_spec(const CreateWorkspace*);

struct PickedFolder {
  // Absent when no folder was picked; `is_repo` then says nothing.
  std::optional<std::string> path;
  bool is_repo = false;
};
BOOST_DESCRIBE_STRUCT(PickedFolder, (), (path, is_repo))
json::RecordSpec record_spec(const PickedFolder*);

}  // namespace kelvo::types
