#include "core/server/redact.h"

#include "core/server/percent.h"

namespace kelvo::server {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The query parameters of the routes, less `code` (a login code) and
// `state` (sign-in state). A route that reads a new parameter adds it here
// when its value is no secret; until then the log hides it.
constexpr std::string_view kHarmless[] = {
    "archive_sessions",  // removing a project
    "discard_changes",   // removing a project
    "error",             // the account sign-in callback's failure
    "include_archived",  // listing sessions
    "name",              // an upload's file name
    "path",              // the file of a diff
    "project",           // an upload's project
    "project_id",        // project settings
    "since",             // the event stream's resume point
};

std::string redact_path(std::string_view path) {
  constexpr std::string_view kHooks = "/hooks/";
  if (path.substr(0, kHooks.size()) != kHooks) return std::string(path);
  auto rest = path.substr(kHooks.size());
  auto slash = rest.find('/');
  std::string out(kHooks);
  out += kRedacted;
  if (slash != std::string_view::npos) out += rest.substr(slash);
  return out;
}

std::string redact_query(std::string_view query) {
  std::string out;
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    auto name = piece.substr(0, eq);
    if (piece.empty() || harmless_query_name(form_decode(name))) {
      out += piece;
    } else {
      out += name;
      out += '=';
      out += kRedacted;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

bool harmless_query_name(std::string_view name) {
  for (auto h : kHarmless) {
    if (name == h) return true;
  }
  return false;
}

std::string redact_target(std::string_view target) {
  auto q = target.find('?');
  std::string out = redact_path(target.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    out += redact_query(target.substr(q + 1));
  }
  return out;
}

}  // namespace kelvo::server
