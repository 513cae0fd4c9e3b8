// The opening-handshake checks of a WebSocket upgrade (no Beast here: the
// handlers run them before any upgrade is attempted).
#include "core/server/websocket.h"

namespace kelvo::server {
namespace {

// Tries each start position, so `keep-alive, Upgrade` matches `upgrade` at offset 12. The bound
// adds the word's length to `i` because subtracting it from the text's length would wrap for a
// text shorter than the word.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

// The checks run in a fixed order and the first to fail gives the answer; nothing means that all
// passed. Of the key only its presence is tested, not its value.
std::optional<HandshakeRejection> check_websocket_handshake(Method method, const Headers& headers) {
  if (method != Method::Get) return HandshakeRejection{405, "Request method must be `GET`"};

  auto connection = headers.first("connection");
  if (!connection || !contains_ignoring_case(*connection, "upgrade")) {
    return HandshakeRejection{400, "Connection header did not include 'upgrade'"};
  }
  auto upgrade = headers.first("upgrade");
  if (!upgrade || !ascii_iequals(*upgrade, "websocket")) {
    return HandshakeRejection{400, "`Upgrade` header did not include 'websocket'"};
  }
  if (!headers.contains("sec-websocket-key")) {
    return HandshakeRejection{400, "`Sec-WebSocket-Key` header missing"};
  }
  auto version = headers.first("sec-websocket-version");
  if (!version || *version != "13") {
    return HandshakeRejection{400, "`Sec-WebSocket-Version` header did not include '13'"};
  }
  return std::nullopt;
}

}  // namespace kelvo::server
