#include "core/net/http_status.h"

#include <boost/beast/http/status.hpp>

namespace kelvo::net {

namespace http = boost::beast::http;

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    // Registered codes the HTTP library has no phrase for.
    case 103: return "Early Hints";
    case 418: return "I'm a teapot";
    case 425: return "Too Early";
    // Codes the library knows that are one server's own, not registered.
    case 444:
    case 499:
    case 599: return {};
    default: break;
  }
  if (http::int_to_status(status) == http::status::unknown) return {};
  auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(phrase.data(), phrase.size());
}

std::string status_text(unsigned status) {
  std::string text = std::to_string(status);
  auto phrase = reason_phrase(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace kelvo::net
