// Rewriting the team section of any text: never a crash, and a text the
// reader accepts comes back as one it accepts, holding exactly the new
// roster, and unchanged by a second rewrite.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/set_team.h"

using namespace kelvo::config;

namespace {

// A value taken from the input too, so that the string styles get fuzzed.
std::string value_from(std::string_view text) {
  std::string_view v = text.substr(0, text.find('\n'));
  if (v.size() > 64 || !kelvo::is_valid_utf8(v)) return "x";
  return std::string(v);
}

void check_roster(const std::string& out, const std::vector<TeamMemberConfig>& roster) {
  toml::table doc;
  try {
    doc = toml::parse(out, std::string_view("out.toml"));
  } catch (const toml::parse_error&) {
    std::abort();  // a valid text was rewritten into an invalid one
  }
  const toml::array* members = doc["team"]["members"].as_array();
  if (roster.empty()) {
    if (doc.contains("team")) std::abort();
    return;
  }
  if (!members || members->size() != roster.size()) std::abort();
  for (std::size_t i = 0; i < roster.size(); ++i) {
    const toml::table* t = (*members)[i].as_table();
    if (!t) std::abort();
    if ((*t)["id"].value<std::string>() != roster[i].id) std::abort();
    const std::optional<std::string> strengths = (*t)["strengths"].value<std::string>();
    const bool written = roster[i].strengths && !is_blank(*roster[i].strengths);
    if (written ? strengths != roster[i].strengths : strengths.has_value()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TeamMemberConfig lead;
  lead.id = "ada";
  lead.name = "Ada";
  lead.role = "lead";
  TeamMemberConfig other;
  other.id = value_from(text);
  other.strengths = other.id;
  const std::vector<std::vector<TeamMemberConfig>> rosters = {{}, {lead, other}};
  for (const auto& roster : rosters) {
    auto out = set_team(text, roster);
    if (!out) continue;
    check_roster(*out, roster);
    auto again = set_team(*out, roster);
    if (!again || *again != *out) std::abort();
  }
  return 0;
}
