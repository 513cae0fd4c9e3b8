// Which role a subagent file the user already keeps plays on a suggested
// team, from the words of its name and description. Groups are searched in
// order and the words are plain substrings, so an early group wins over a
// later one even inside a longer word ("builds" holds "ui").
#include <array>
#include <utility>

#include "base/unicode.h"
#include "core/board/board.h"

namespace kelvo::board {

namespace {

using namespace std::string_view_literals;

struct Group {
  std::string_view role;
  std::span<const std::string_view> keywords;
};

constexpr std::array kLead = {"lead"sv, "architect"sv, "cto"sv, "planner"sv, "manager"sv};
constexpr std::array kFrontend = {"frontend"sv, "front-end"sv, "ui"sv, "react"sv, "css"sv};
constexpr std::array kBackend = {"backend"sv, "back-end"sv, "api"sv, "database"sv, "server"sv};
constexpr std::array kTester = {"test"sv, "qa"sv};
constexpr std::array kReviewer = {"review"sv};
constexpr std::array kSecurity = {"security"sv, "audit"sv};
constexpr std::array kDocs = {"doc"sv, "writer"sv, "readme"sv};

constexpr std::array<Group, 7> kGroups = {{
    {"lead", kLead},
    {"frontend", kFrontend},
    {"backend", kBackend},
    {"tester", kTester},
    {"reviewer", kReviewer},
    {"security", kSecurity},
    {"docs", kDocs},
}};

constexpr std::string_view kOtherRole = "developer";

}  // namespace

std::string_view subagent_role(std::string_view name, std::string_view description) {
  const std::string text = lower_case(std::string(name) + " " + std::string(description));
  for (const auto& group : kGroups)
    for (auto keyword : group.keywords)
      if (text.find(keyword) != std::string::npos) return group.role;
  return kOtherRole;
}

}  // namespace kelvo::board
