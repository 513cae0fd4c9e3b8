// The events of the event stream and the envelope each one travels in.
//
// `Event` is a tagged union: on the wire its tag is the entry `type` and its
// fields form the object in `data`; variants without fields have no `data`
// at all. Each variant struct carries its tag as its record name. An
// envelope is one flat object: `seq`, `ts`, `type`, then `data`.
//
//   bus.publish(types::SessionUpdatedEvent{session});
//   std::string frame = json::to_string(envelope);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api-types/chat.h"
#include "api-types/session.h"
#include "api-types/team.h"
#include "json/codec.h"
#include "json/record.h"

namespace kelvo::types {

struct HelloEvent {
  std::string host_id;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HelloEvent, (), (host_id, version))
json::RecordSpec record_spec(const HelloEvent*);

struct ResyncEvent {};
BOOST_DESCRIBE_STRUCT(ResyncEvent, (), ())
json::RecordSpec record_spec(const ResyncEvent*);

struct AuthChangedEvent {
  bool signed_in = false;
};
BOOST_DESCRIBE_STRUCT(AuthChangedEvent, (), (signed_in))
json::RecordSpec record_spec(const AuthChangedEvent*);

struct ProjectsChangedEvent {};
BOOST_DESCRIBE_STRUCT(ProjectsChangedEvent, (), ())
json::RecordSpec record_spec(const ProjectsChangedEvent*);

struct SettingsChangedEvent {};
BOOST_DESCRIBE_STRUCT(SettingsChangedEvent, (), ())
json::RecordSpec record_spec(const SettingsChangedEvent*);

struct TeamUpdatedEvent {
  Team team;
};
BOOST_DESCRIBE_STRUCT(TeamUpdatedEvent, (), (team))
json::RecordSpec record_spec(const TeamUpdatedEvent*);

struct BoardUpdatedEvent {
  std::string project_id;
};
BOOST_DESCRIBE_STRUCT(BoardUpdatedEvent, (), (project_id))
json::RecordSpec record_spec(const BoardUpdatedEvent*);

struct TeamMessageEvent {
  std::string team_id;
  TeamMessage message;
};
BOOST_DESCRIBE_STRUCT(TeamMessageEvent, (), (team_id, message))
json::RecordSpec record_spec(const TeamMessageEvent*);

struct SessionUpdatedEvent {
  Session session;
};
BOOST_DESCRIBE_STRUCT(SessionUpdatedEvent, (), (session))
json::RecordSpec record_spec(const SessionUpdatedEvent*);

struct SessionAttentionEvent {
  std::string session_id;
  std::string title;
  std::string body;
  AttentionKind kind = AttentionKind::needs_input;
};
BOOST_DESCRIBE_STRUCT(SessionAttentionEvent, (), (session_id, title, body, kind))
json::RecordSpec record_spec(const SessionAttentionEvent*);

struct ChatItemEvent {
  std::string session_id;
  ChatItem item;
};
BOOST_DESCRIBE_STRUCT(ChatItemEvent, (), (session_id, item))
json::RecordSpec record_spec(const ChatItemEvent*);

struct LogEvent {
  std::string level;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(LogEvent, (), (level, message))
json::RecordSpec record_spec(const LogEvent*);

// Every event, in the stream's fixed variant order.
using Event = std::variant<HelloEvent, ResyncEvent, AuthChangedEvent, ProjectsChangedEvent, SettingsChangedEvent,
                           TeamUpdatedEvent, BoardUpdatedEvent, TeamMessageEvent, SessionUpdatedEvent,
                           SessionAttentionEvent, ChatItemEvent, LogEvent>;

// The `type` tag of an event ("hello", "session_updated", …).
std::string_view event_type(const Event& event);

struct EventEnvelope {
  std::uint64_t seq = 0;  // the bus's number; 0 for the stream's own hello and resync
  std::int64_t ts = 0;    // milliseconds since the Unix epoch
  Event event;
};

// Appends the entry `type` with `tag` to the open object of `w`.
void write_tag(json::Writer& w, std::string_view tag);
// Appends the event's entries (`type`, then `data` unless the variant has
// no fields) to the open object of `w`, which already holds an entry.
void write_event_entries(json::Writer& w, const Event& event);

}  // namespace kelvo::types

namespace kelvo::json {

template <>
struct Codec<types::Event> {
  static constexpr bool named = true;
  static std::string_view name() { return "Event"; }
  // As a whole object: {"type":…,"data":…}.
  static void write(Writer& w, const types::Event& event);
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::Event>(); }
  static boost::json::value component();
  static void inner(Referrals& refs);
};

template <>
struct Codec<types::EventEnvelope> {
  static constexpr bool named = true;
  static std::string_view name() { return "EventEnvelope"; }
  static void write(Writer& w, const types::EventEnvelope& envelope);
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::EventEnvelope>(); }
  static boost::json::value component();
  static void inner(Referrals& refs) { refs.add<types::Event>(); }
};

}  // namespace kelvo::json
