// The folder rules: the project reasons, the stack label classes, what the
// scan passes over, the file classes by extension and the keywords of entry
// names (English and Polish stems).
#include <array>
#include <string_view>

#include "core/teams/suggest_rules.h"

namespace kelvo::teams::rules {
namespace {

using namespace std::string_view_literals;

// Holds the fixed tables that turn what is found in a project folder into a kind of work, with
// small lookups over them. One lookup maps a kind to its template and reason, while others sort
// stack labels, entry names and file extensions. Everything is constant data, so the references
// and spans handed out stay valid for the whole run. Matching is case-sensitive throughout. In the
// reasons, "{}" marks a place to fill: two for kFullStack, one for kStack, none elsewhere.
constexpr std::array<ProjectKind, 10> kProjectKinds = {{
    {kConfig, "", "Set for this project in kelvo.toml."},
    {kFullStack, "full-stack",
     "{} and {}: a backend and a frontend developer work in parallel, then it's tested and reviewed."},
    {kStack, "feature-squad", "{}: the lead plans, two developers build, a tester and a reviewer check."},
    {kCode, "feature-squad", "There's code here: the lead plans, developers build, a tester and a reviewer check."},
    {kOutreach, "outreach", "Looks like sales work: research the prospects, then write personal messages."},
    {kProposal, "proposal", "Looks like proposals: research the client, write it, check every claim."},
    {kCampaign, "campaign", "Looks like marketing: know the audience, write the campaign, edit it into shape."},
    {kResearch, "research-desk",
     "Looks like research and data: researchers in parallel and an analyst for the numbers."},
    {kDocs, "content-studio", "Mostly documents: a team that researches, writes, optimises and edits them."},
    {kEmpty, "content-studio",
     "An empty folder: a team that researches, writes, optimises and edits. Pick another below if your work is "
     "different."},
}};

constexpr std::array kFrontendPrefixes = {"Vite"sv, "Next.js"sv, "Angular"sv, "Create React App"sv};

// Extensions are written without the dot and in lower case, as file_class compares them. No
// extension is in two of the three lists, so the order of its checks does not affect the result.
constexpr std::array kCodeExtensions = {"c"sv,   "h"sv,   "rs"sv,  "py"sv,  "ts"sv,   "js"sv,   "go"sv,
                                        "kt"sv,  "rb"sv,  "cs"sv,  "ex"sv,  "tsx"sv,  "jsx"sv,  "php"sv,
                                        "cpp"sv, "java"sv, "dart"sv, "swift"sv, "scala"sv};
constexpr std::array kDocumentExtensions = {"md"sv, "txt"sv, "doc"sv, "pdf"sv, "rtf"sv, "odt"sv, "docx"sv, "pages"sv};
constexpr std::array kDataExtensions = {"csv"sv, "xls"sv, "tsv"sv, "ods"sv, "xlsx"sv, "numbers"sv};

constexpr std::array kOutreachNames = {"lead"sv, "prospect"sv, "crm"sv, "outreach"sv, "sales"sv, "sprzeda"sv,
                                       "klienci"sv};
constexpr std::array kProposalNames = {"rfp"sv, "proposal"sv, "tender"sv, "oferta"sv, "przetarg"sv};
constexpr std::array kCampaignNames = {"campaign"sv, "newsletter"sv, "social"sv, "ads"sv, "kampani"sv, "brand"sv};
constexpr std::array kResearchNames = {"research"sv, "analysis"sv, "survey"sv, "badani"sv, "dane"sv};

// The keywords sit in arrays of their own because their counts differ; a new group needs both an
// array and a row here, with the row count raised.
constexpr std::array<NameRule, 4> kNameRules = {{
    {kOutreach, kOutreachNames},
    {kProposal, kProposalNames},
    {kCampaign, kCampaignNames},
    {kResearch, kResearchNames},
}};

// Whole-text equality, unlike the prefix tests on labels: "doc" does not match "docs".
bool is_one_of(std::string_view text, Words words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

const ProjectKind& project_kind(std::string_view kind) {
  for (const ProjectKind& k : kProjectKinds) {
    if (k.kind == kind) return k;
  }
  // Callers name the constants only; the last kind keeps this total.
  return kProjectKinds.back();
}

bool is_container_label(std::string_view label) { return label.starts_with("Docker"); }

// A prefix test, so a label that goes on after the tool's name, such as "Next.js 14", still
// counts.
bool is_frontend_label(std::string_view label) {
  for (std::string_view prefix : kFrontendPrefixes) {
    if (label.starts_with(prefix)) return true;
  }
  return false;
}

// Any name with a leading dot is passed over, such as ".git"; the other two must match in full, so
// "targets" is not skipped.
bool skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

// Only the part after the last dot counts: "notes.tar.gz" is looked up as "gz" and gives None,
// while ".md" gives Document. A name ending in a dot has an empty extension, which no list holds.
FileClass file_class(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return FileClass::None;
  const std::string_view ext = name.substr(dot + 1);
  if (is_one_of(ext, kCodeExtensions)) return FileClass::Code;
  if (is_one_of(ext, kDocumentExtensions)) return FileClass::Document;
  if (is_one_of(ext, kDataExtensions)) return FileClass::Data;
  return FileClass::None;
}

std::span<const NameRule> name_rules() { return kNameRules; }

}  // namespace kelvo::teams::rules
