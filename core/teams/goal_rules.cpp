// The goal rules: keywords in English and Polish, tried in order. The
// Polish ones are stems ("sprzeda", "kampani", "migracj") so that every
// inflected form matches.
#include <array>
#include <string_view>

#include "core/teams/suggest_rules.h"

namespace kelvo::teams::rules {
namespace {

using namespace std::string_view_literals;

// Holds the keyword lists that tie a goal's wording to a team template, and the sentence that
// explains each choice. The rules and reasons are separate tables joined by template id, so an id
// must be spelled the same in both. Keywords are lower case and compared byte by byte, so the text
// has to be lower-cased before it reaches contains_any. They are found anywhere in the text,
// inside longer words too, which is what lets a stem work.
constexpr std::array kOutreachWords = {"outreach"sv, "prospect"sv, "lead list"sv, "cold email"sv, "sales"sv,
                                  "follow-up"sv, "sprzeda"sv,  "klient"sv,    "mailing do"sv};
constexpr std::array kProposalWords = {"rfp"sv, "proposal"sv, "tender"sv, "oferta"sv, "przetarg"sv};
// "ads " keeps its space: "ads" alone is inside "downloads" and "uploads".
constexpr std::array kCampaignWords = {"campaign"sv, "newsletter"sv, "email sequence"sv, "kampani"sv, "ads "sv};
// A goal with "social post on" holds a word of this list and "post on" of the next one; the
// earlier rule takes it.
constexpr std::array kLaunchWords = {"launch"sv, "social post"sv, "announcement"sv, "premier"sv, "landing"sv};
constexpr std::array kContentWords = {"article"sv, "blog"sv,    "guide"sv,   "artykuł"sv,
                                 "seo"sv,     "post on"sv, "poradnik"sv};
constexpr std::array kResearchWords = {"competitor"sv, "market research"sv, "compare"sv, "analy"sv,
                                  "survey"sv,     "konkurenc"sv,       "badanie"sv, "porówna"sv};
constexpr std::array kReviewWords = {"review"sv, "audit"sv, "recenz"sv, "przejrzyj"sv};
// "migrat" covers "migrate" and "migration" but not the Polish "migracja", which is why "migracj"
// stands beside it.
constexpr std::array kUpgradeWords = {"upgrade"sv, "migrat"sv, "bump"sv, "aktualiz"sv, "podnieś wersj"sv, "migracj"sv};
constexpr std::array kTestsWords = {"test"sv, "coverage"sv, "pokryci"sv};
// A goal about tests that also fixes something is a bug hunt.
constexpr std::array kFixingWords = {"fix"sv, "bug"sv, "napraw"sv};
// Contains every one of kFixingWords, so a goal kept from test-backfill by one of them still
// matches here. Keep that true when adding a fixing word.
constexpr std::array kBugWords = {"bug"sv,        "fix"sv,    "crash"sv, "error"sv,     "broken"sv, "fails"sv,
                             "regression"sv, "napraw"sv, "błąd"sv,  "nie działa"sv, "psuje"sv};
constexpr std::array kBackendWords = {"api"sv, "backend"sv, "endpoint"sv, "database"sv, "baza"sv};
constexpr std::array kFrontendWords = {"ui"sv,   "frontend"sv, "page"sv,  "screen"sv,
                                  "form"sv, "stron"sv,    "widok"sv, "formularz"sv};

// The order decides between overlapping lists: "cold email sequence" has words of both outreach
// and campaign and goes to outreach. Only full-stack fills the second list and only test-backfill
// the third. "Fix the flaky test" contains "test" but also "fix", so it passes on to bug-hunt. The
// count must follow the rows: a row too many does not compile, and one too few leaves a blank rule
// at the end.
constexpr std::array<GoalRule, 11> kGoalRules = {{
    {"outreach", kOutreachWords, {}, {}},
    {"proposal", kProposalWords, {}, {}},
    {"campaign", kCampaignWords, {}, {}},
    {"launch-kit", kLaunchWords, {}, {}},
    {"content-studio", kContentWords, {}, {}},
    {"research-desk", kResearchWords, {}, {}},
    {"review-panel", kReviewWords, {}, {}},
    {"upgrade-crew", kUpgradeWords, {}, {}},
    {"test-backfill", kTestsWords, {}, kFixingWords},
    {"bug-hunt", kBugWords, {}, {}},
    {"full-stack", kBackendWords, kFrontendWords, {}},
}};

struct GoalReason {
  std::string_view template_id;
  std::string_view reason;
};

// One row more than the rules: feature-squad has a reason but no keywords, so no rule in this
// table leads to it.
constexpr std::array<GoalReason, 12> kGoalReasons = {{
    {"outreach", "It's outreach: research the prospects, then write personal messages."},
    {"proposal", "It's a proposal: research the client, write it, check every claim."},
    {"campaign", "It's a campaign: know the audience, write it, edit it into shape."},
    {"launch-kit", "It's a launch: several pieces of copy written in parallel and edited together."},
    {"content-studio", "It's content: researched, written, optimised for search and edited."},
    {"research-desk", "It's research: several researchers in parallel and an analyst for the numbers."},
    {"review-panel", "It's a review: independent reviewers from different models."},
    {"upgrade-crew", "It's an upgrade: done step by step, with the tests kept green."},
    {"test-backfill", "It's about tests: testers write them and a reviewer checks them."},
    {"bug-hunt", "It's a bug: reproduce it, find the cause, fix it and prove it with a test."},
    {"full-stack", "It touches backend and frontend: one developer for each, in parallel."},
    {"feature-squad", "A feature: the lead plans it, two developers build it, then it's tested and reviewed."},
}};

}  // namespace

// Plain substring search, true at the first hit and false for an empty list. An empty keyword
// would match every text, so none may be added.
bool contains_any(std::string_view text, Words words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::span<const GoalRule> goal_rules() { return kGoalRules; }

// An id without a row gives an empty view rather than an error. The views point at string
// literals, so callers may keep them.
std::string_view goal_reason(std::string_view template_id) {
  for (const GoalReason& r : kGoalReasons) {
    if (r.template_id == template_id) return r.reason;
  }
  return {};
}

}  // namespace kelvo::teams::rules
