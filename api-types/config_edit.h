// Records of editing a project's `kelvo.toml`: the body that saves a new
// text, the body that asks an agent for an edit, and the agent's proposal.
//
// `SaveConfig` and `ProposeConfig` are read by `json::read<T>`; `base` takes
// an absent key and `null` alike as not given, while the empty text is a
// given base (there was no file). `ConfigProposal` is only written; its
// `diagnostics` are written as the project record writes its own.
// Writing cannot fail. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api-types/config_diagnostic.h"
#include "json/record.h"

namespace kelvo::types {

struct SaveConfig {
  std::string toml;  // the whole new file
  bool overwrite = false;  // an existing file may be replaced
  std::optional<std::string> base;  // the text the edit was made from; "" for no file
};
BOOST_DESCRIBE_STRUCT(SaveConfig, (), (toml, overwrite, base))
json::RecordSpec record_spec(const SaveConfig*);

struct ProposeConfig {
  std::string request;  // the wanted change, in the user's words
};
BOOST_DESCRIBE_STRUCT(ProposeConfig, (), (request))
json::RecordSpec record_spec(const ProposeConfig*);

// An edit an agent proposes; nothing is written until the user saves it.
// Made through `config_proposal`, so `valid` always agrees with the list.
struct ConfigProposal {
  std::string current;  // the main checkout's file now; "" when there is none
  std::string proposed;
  std::string summary;
  std::vector<ConfigDiagnostic> diagnostics;  // every problem of `proposed`
  bool valid = false;                         // exactly when `diagnostics` is empty
};
BOOST_DESCRIBE_STRUCT(ConfigProposal, (), (current, proposed, summary, diagnostics, valid))
json::RecordSpec record_spec(const ConfigProposal*);

// A proposal whose `valid` follows from `diagnostics` (a proposal with
// warnings only is not valid).
ConfigProposal config_proposal(std::string current, std::string proposed, std::string summary,
                               std::vector<ConfigDiagnostic> diagnostics);

}  // namespace kelvo::types
