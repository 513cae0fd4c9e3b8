// Records of editing a project's `kelvo.toml`: the body that saves a new
// text, the body that asks an agent for an edit, and the agent's proposal.
//
// `SaveConfig` and `ProposeConfig` are read by `json::read<T>`; `base` takes
// an absent key and `null` alike as not given, while the empty text is a
// given base (there was no file). `ConfigProposal` is only written: its
// `valid` is derived by the writer, true exactly when `diagnostics` is
// empty (a proposal with warnings only is not valid), so no filler can set
// it apart from the list. Writing cannot fail. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api-types/config_diagnostic.h"
#include "json/codec.h"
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
struct ConfigProposal {
  std::string current;  // the main checkout's file now; "" when there is none
  std::string proposed;
  std::string summary;
  std::vector<ConfigDiagnostic> diagnostics;  // every problem of `proposed`

  bool valid() const { return diagnostics.empty(); }
};

namespace detail {
// The proposal as it stands on the wire, `valid` included: the one
// declaration its schema is built from. Only the schema uses it; a test
// checks the writer's keys against it.
struct ConfigProposalWire {
  std::string current;
  std::string proposed;
  std::string summary;
  std::vector<ConfigDiagnostic> diagnostics;
  bool valid = false;
};
BOOST_DESCRIBE_STRUCT(ConfigProposalWire, (), (current, proposed, summary, diagnostics, valid))
json::RecordSpec record_spec(const ConfigProposalWire*);
}  // namespace detail

}  // namespace kelvo::types

namespace kelvo::json {

template <>
struct Codec<types::ConfigProposal> {
  using Wire = types::detail::ConfigProposalWire;
  static constexpr bool named = true;
  static std::string_view name() { return Codec<Wire>::name(); }
  static void write(Writer& w, const types::ConfigProposal& p);
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::ConfigProposal>(); }
  static boost::json::value component() { return Codec<Wire>::component(); }
  static void inner(Referrals& refs) { Codec<Wire>::inner(refs); }
};

}  // namespace kelvo::json
