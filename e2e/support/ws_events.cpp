/*
 * Reads the core's event WebSocket as parsed JSON objects. The constructor takes the first frame
 * as the hello, so callers start with the event after it.
 */
#include "e2e/support/ws_events.h"

#include <stdexcept>

namespace kelvo::e2e {

EventStream::EventStream(const Core& core, const std::string& query)
    : ws_(core.port(), "/api/v1/ws/events" + query, core.token()) {
  if (!next()) throw std::runtime_error("no hello on the event WebSocket");
}

std::optional<boost::json::object> EventStream::next(std::chrono::milliseconds guard) {
  auto frame = ws_.next(guard);
  if (!frame) return std::nullopt;
  if (frame->binary) throw std::runtime_error("a binary frame on the event WebSocket");
  // Chat items carry tool inputs nested deeper than a default parse allows.
  boost::json::parse_options deep;
  deep.max_depth = 256;
  return boost::json::parse(frame->data, boost::json::storage_ptr(), deep).as_object();
}

std::vector<boost::json::object> EventStream::until(const std::string& type,
                                                    const std::function<bool(const boost::json::object&)>& pred) {
  std::vector<boost::json::object> seen;
  for (;;) {
    auto e = next();
    // Drops the events seen so far: an empty result means no match came, as a match gives at least
    // one element. Each event gets a fresh wait, so other events prolong the whole.
    if (!e) return {};
    seen.push_back(*e);
    const auto* t = e->if_contains("type");
    if (t && t->is_string() && t->as_string() == type && (!pred || pred(*e))) return seen;
  }
}

// The reference points into envelope, which must outlive it.
const boost::json::object& updated_session(const boost::json::object& envelope) {
  return envelope.at("data").as_object().at("session").as_object();
}

}  // namespace kelvo::e2e
