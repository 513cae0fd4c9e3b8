/*
 * Turns the JSON printed by `gh pr view` into a status for clients. The text must parse as one
 * JSON value; after that, members of the wrong type fall back to defaults instead of failing. Each
 * element of the rollup becomes one check, whichever of its two shapes it has, and the summary
 * word is worked out from the finished checks.
 */
#include "core/changes/publish/pr_view.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "api-types/peer_values.h"
#include "core/log/log.h"
#include "json/members.h"
#include "json/reader.h"

namespace kelvo::changes {
namespace {

using json::text_member;
using json::text_or;

types::PrCheck read_check(const boost::json::value& element) {
  // Null when the element is not an object; the lookups below then find no members, so an element
  // such as 7 becomes a check named "check" without a conclusion.
  const boost::json::object* obj = element.if_object();
  types::PrCheck check;
  if (const auto* name = text_member(obj, "name")) {
    check.name = std::string(*name);
  } else {
    check.name = text_or(obj, "context", "check");
  }
  if (const auto* status = text_member(obj, "status")) {
    check.status = std::string(*status);
  } else if (text_member(obj, "state") != nullptr) {
    check.status = "COMPLETED";  // a commit status has a state and nothing else
  }
  const boost::json::string* conclusion = text_member(obj, "conclusion");
  // `state` stands in only when there is no `conclusion` text at all. An empty `conclusion` still
  // blocks it and leaves the check without a result, which the summary counts as pending.
  if (conclusion == nullptr) conclusion = text_member(obj, "state");
  if (conclusion != nullptr && !conclusion->empty()) check.conclusion = std::string(*conclusion);
  const boost::json::string* url = text_member(obj, "detailsUrl");
  if (url == nullptr) url = text_member(obj, "targetUrl");
  if (url != nullptr) check.url = std::string(*url);
  return check;
}

// The pull request's state as the document promises it: one of the code
// host's words, or empty. Another word (a newer gh's, or another host's) is
// not passed on to clients that know these three; it reads as not known.
std::string known_state(std::string state) {
  const auto states = types::pr_states();
  if (std::find(states.begin(), states.end(), state) != states.end()) return state;
  log::warn(log::kCore, "unknown pull request state; shown as not known", {{"state", state}});
  return {};
}

std::string summary(const std::vector<types::PrCheck>& checks) {
  if (checks.empty()) return "none";
  static constexpr std::string_view kFailing[] = {"ERROR",     "FAILURE",         "CANCELLED",
                                                  "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"};
  // Failures get a full pass of their own before pending is considered, so SUCCESS, no result,
  // TIMED_OUT gives "failing" although the unfinished check comes first. Words are compared
  // exactly, and those in neither pass, such as NEUTRAL or SKIPPED, count as passing.
  for (const auto& c : checks) {
    if (!c.conclusion) continue;
    for (std::string_view word : kFailing)
      if (*c.conclusion == word) return "failing";
  }
  for (const auto& c : checks)
    if (!c.conclusion || *c.conclusion == "PENDING") return "pending";
  return "passing";
}

}  // namespace

Result<types::PrStatus> parse_pr_view(std::string_view output) {
  json::Reader reader(output);
  boost::json::value value;
  // Reading one value is not enough: finish() refuses what follows it, so "{} {}" is an error
  // while a trailing newline is accepted.
  if (!reader.read_value(value) || !reader.finish()) return Error::invalid(reader.error().reason());

  const boost::json::object* top = value.if_object();
  types::PrStatus status;
  status.url = text_or(top, "url", "");
  status.state = known_state(text_or(top, "state", ""));
  if (top != nullptr) {
    const boost::json::value* draft = top->if_contains("isDraft");
    // A draft needs a real JSON boolean; the string "true" leaves the flag false.
    status.is_draft = draft != nullptr && draft->is_bool() && draft->get_bool();
    const boost::json::value* rollup = top->if_contains("statusCheckRollup");
    if (rollup != nullptr && rollup->is_array())
      for (const auto& element : rollup->get_array()) status.checks.push_back(read_check(element));
  }
  status.checks_summary = summary(status.checks);
  return status;
}

}  // namespace kelvo::changes
