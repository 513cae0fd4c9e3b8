// The configuration editing records at their faces: the strict readers of
// the save and propose bodies, and the proposal's writer and schema.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api-types/config_edit.h"
#include "api-types/tests/read_back.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

using read_back::outcome;

// `base` tells two cases apart: missing or null gives null, while "" is kept as an empty text.
// `overwrite` may be missing and is then false, but null is not a boolean and is refused. Unknown
// keys such as `model` are dropped.
TEST(ConfigEditRecordsTest, Readers) {
  // For a bad value the error starts with the field name and ends at the value's last character:
  // in {"toml":null} the null fills columns 9 to 12, hence column 12.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {outcome<SaveConfig>(R"({"toml":"a"})"), R"({"toml":"a","overwrite":false,"base":null})"},
      {outcome<SaveConfig>(R"({"toml":"a","base":null})"), R"({"toml":"a","overwrite":false,"base":null})"},
      {outcome<SaveConfig>(R"({"toml":"a","base":""})"), R"({"toml":"a","overwrite":false,"base":""})"},
      {outcome<SaveConfig>(R"({"toml":"a","overwrite":true,"base":"old"})"),
       R"({"toml":"a","overwrite":true,"base":"old"})"},
      {outcome<SaveConfig>(R"({"toml":"a","overwrite":null})"),
       "overwrite: invalid type: null, expected a boolean at line 1 column 28"},
      {outcome<SaveConfig>(R"({"toml":null})"), "toml: invalid type: null, expected a string at line 1 column 12"},
      {outcome<SaveConfig>(R"({"overwrite":true})"), "missing field `toml` at line 1 column 18"},
      {outcome<SaveConfig>(R"({"toml":"a","toml":"a"})"), "duplicate field `toml` at line 1 column 18"},
      {outcome<ProposeConfig>("{}"), "missing field `request` at line 1 column 2"},
      {outcome<ProposeConfig>(R"({"request":"add redis","model":"x"})"), R"({"request":"add redis"})"},
      {outcome<ProposeConfig>(R"({"request":null})"),
       "request: invalid type: null, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ConfigEditRecordsTest, ProposalIsValidExactlyWithoutDiagnostics) {
  // `valid` is not passed in; `config_proposal` works it out from the last argument, here an empty
  // list, which gives true.
  const ConfigProposal clean = config_proposal("", "[run.web]\ncmd = \"npm start\"\n", "Adds web.", {});
  EXPECT_EQ(json::to_string(clean),
            R"({"current":"","proposed":"[run.web]\ncmd = \"npm start\"\n","summary":"Adds web.",)"
            R"("diagnostics":[],"valid":true})");

  // The texts are the same as before and just one diagnostic is added. It is a mere warning, yet
  // `valid` turns false: the severity plays no part, the list has to be empty.
  const ConfigProposal warned = config_proposal(clean.current, clean.proposed, clean.summary,
                                                {{"warning", "unknown key `x`", 2, 1}});
  EXPECT_EQ(json::to_string(warned),
            R"({"current":"","proposed":"[run.web]\ncmd = \"npm start\"\n","summary":"Adds web.",)"
            R"("diagnostics":[{"severity":"warning","message":"unknown key `x`","line":2,"column":1}],"valid":false})");
}

TEST(ConfigEditRecordsTest, ProposalRegistersTheDiagnostic) {
  std::vector<std::string> referred;
  // `referred` yields the named schemas that the proposal's schema points to. The names are
  // collected into a vector so that the comparison also catches an extra or a repeated entry.
  for (const auto& n : json::referred<ConfigProposal>()) referred.push_back(n.name);
  EXPECT_EQ(referred, std::vector<std::string>{"ConfigDiagnostic"});
}

}  // namespace
}  // namespace kelvo::types
