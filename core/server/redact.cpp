#include "core/server/redact.h"

#include "core/server/percent.h"

namespace kelvo::server {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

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
    std::string decoded = form_decode(name);
    if (decoded == "code" || decoded == "state") {
      out += name;
      out += '=';
      out += kRedacted;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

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
