// The constant tables behind the team suggestions (core/teams/suggest.h):
// the goal rules with their reasons (goal_rules.cpp), and the folder rules
// with the project reasons (folder_rules.cpp). Keywords are lower case and
// match as plain substrings, with no word boundaries: "analy" matches
// analysis and analytics, "ui" matches build.
//
// Everything here is constant data with static storage; any thread may
// read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kelvo::teams::rules {

using Words = std::span<const std::string_view>;

// True when `text` contains one of `words`.
bool contains_any(std::string_view text, Words words);

// --- goals -----------------------------------------------------------------

// A goal matches when it contains one of `any`, and one of `also` unless
// that is empty, and none of `unless`.
struct GoalRule {
  std::string_view template_id;
  Words any;
  Words also;
  Words unless;
};

// The goal rules in the order they are tried.
std::span<const GoalRule> goal_rules();

// The template of a goal no rule matches.
inline constexpr std::string_view kGoalFallback = "feature-squad";

// The reason of a goal answer with template `template_id` ("" for an id no
// template has).
std::string_view goal_reason(std::string_view template_id);

// --- project folders -----------------------------------------------------

// The kinds of project answer, as their translation keys name them.
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kFullStack = "fullStack";
inline constexpr std::string_view kStack = "stack";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kOutreach = "outreach";
inline constexpr std::string_view kProposal = "proposal";
inline constexpr std::string_view kCampaign = "campaign";
inline constexpr std::string_view kResearch = "research";
inline constexpr std::string_view kDocs = "docs";
inline constexpr std::string_view kEmpty = "empty";

// A project kind: its template ("" for `config`, whose template is the
// configured one) and its reason, where "{}" stands for each argument in
// turn.
struct ProjectKind {
  std::string_view kind;
  std::string_view template_id;
  std::string_view reason;
};

// The kind named `kind`; every constant above has one.
const ProjectKind& project_kind(std::string_view kind);

// Stack labels: Docker labels are left out, frontend labels are told from
// backend ones by their beginning.
bool is_container_label(std::string_view label);
bool is_frontend_label(std::string_view label);

// The scan: folders at `kMaxScanDepth` are read but not entered (the
// project folder is depth 0), and at most `kMaxEntriesPerFolder` entries
// of each folder are read.
inline constexpr int kMaxScanDepth = 2;
inline constexpr std::size_t kMaxEntriesPerFolder = 400;

// True for a lower-cased entry name the scan passes over entirely (hidden
// entries, build output, installed packages).
bool skipped_name(std::string_view name);

enum class FileClass { None, Code, Document, Data };

// The class of a file by the extension of its lower-cased name (after the
// last dot).
FileClass file_class(std::string_view name);

// The keyword kinds, in the order they are tried against the entry names
// after the code rule; the data rule joins `kResearch`'s keywords.
struct NameRule {
  std::string_view kind;
  Words any;
};
std::span<const NameRule> name_rules();

}  // namespace kelvo::teams::rules
