// The words that mark a card as a role's kind of work. Several roles share
// one list; a role without a list is matched on strengths alone.
#include <array>
#include <utility>

#include "core/board/fit.h"

namespace kelvo::board {

namespace {

using namespace std::string_view_literals;

// The `sv` suffix matters in all these lists: the array's element type is deduced from it, and
// `kRoles` needs spans of `string_view`.
constexpr std::array kResearch = {"research"sv, "compare"sv, "competitor"sv, "data"sv, "numbers"sv};
// "root" and "cause" are separate entries, so each stands as a keyword by itself.
constexpr std::array kInvestigation = {"bug"sv, "crash"sv, "error"sv, "broken"sv, "reproduce"sv, "root"sv, "cause"sv};
// "server" is also in `kBackend`, so a keyword does not always point to a single list.
constexpr std::array kDevelopment = {"release"sv,       "build"sv,     "desktop"sv,      "windows"sv,
                                     "linux"sv,         "macos"sv,     "signing"sv,      "notarization"sv,
                                     "installer"sv,     "upgrade"sv,   "dependency"sv,   "dependencies"sv,
                                     "cron"sv,          "server"sv,    "deploy"sv,       "notifications"sv};
// Four roles use this list, so a word added for one of them also counts for the other three.
constexpr std::array kWriting = {"docs"sv,    "documentation"sv, "readme"sv, "website"sv, "changelog"sv, "copy"sv,
                                 "blog"sv,    "legal"sv,         "terms"sv,  "privacy"sv, "marketing"sv, "post"sv,
                                 "posts"sv,   "landing"sv,       "seo"sv,    "faq"sv};
// The last two entries are the Polish words for review and audit.
constexpr std::array kReview = {"review"sv, "audit"sv, "pentest"sv, "assess"sv, "recenzja"sv, "audyt"sv};
constexpr std::array kTesting = {"tests"sv, "flaky"sv, "e2e"sv, "coverage"sv, "playwright"sv, "regression"sv, "qa"sv};
constexpr std::array kFrontend = {"ui"sv,         "ux"sv,        "css"sv,       "layout"sv,  "react"sv,
                                  "component"sv,  "button"sv,    "page"sv,      "dialog"sv,  "drawer"sv,
                                  "modal"sv,      "sidebar"sv,   "design"sv,    "style"sv,   "theme"sv,
                                  "translate"sv,  "translation"sv, "i18n"sv,    "polish"sv,  "screen"sv,
                                  "chart"sv,      "frontend"sv,  "web"sv,       "input"sv,   "dropdown"sv,
                                  "photo"sv,      "animation"sv, "responsive"sv};
constexpr std::array kBackend = {"api"sv,      "endpoint"sv, "database"sv,    "db"sv,      "sql"sv,    "sqlite"sv,
                                 "postgres"sv, "migration"sv, "server"sv,     "backend"sv, "core"sv,   "rust"sv,
                                 "sync"sv,     "auth"sv,     "webhook"sv,     "queue"sv,   "job"sv,    "cache"sv,
                                 "performance"sv, "memory"sv, "mcp"sv,        "django"sv,  "stripe"sv, "billing"sv,
                                 "sso"sv};

// The spans point into the arrays above without copying them. Those arrays have static storage, so
// a span handed out stays valid for the whole run. Each role id appears once; a second entry for
// the same id would never be reached, because the lookup stops at the first match.
constexpr std::pair<std::string_view, std::span<const std::string_view>> kRoles[] = {
    {"analyst", kResearch},       {"researcher", kResearch},   {"investigator", kInvestigation},
    {"developer", kDevelopment},  {"upgrader", kDevelopment},  {"docs", kWriting},
    {"editor", kWriting},         {"copywriter", kWriting},    {"seo", kWriting},
    {"reviewer", kReview},        {"security", kReview},       {"tester", kTesting},
    {"frontend", kFrontend},      {"backend", kBackend},
};

}  // namespace

// Finds the list by exact, case-sensitive comparison with the role id. For example, "seo" passes
// eight entries, matches the ninth and returns the 16 words of `kWriting`, while "lead" or "SEO"
// matches nothing and gets an empty span.
std::span<const std::string_view> role_keywords(std::string_view role) {
  for (const auto& [id, words] : kRoles)
    if (id == role) return words;
  return {};
}

}  // namespace kelvo::board
