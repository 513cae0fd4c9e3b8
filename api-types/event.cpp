/*
 * Names the stream's events, writes them as JSON and builds the matching schema. The record name
 * of each variant is also its wire tag, so renaming a record changes what clients receive. Writing
 * visits the active variant, while the schema walks all alternatives of the union; both take the
 * tag from the record metadata and ask the same trait whether there is a `data` entry. The
 * envelope reuses the event's entries behind its own two, which keeps the object flat.
 */
#include "api-types/event.h"

#include "api-types/alternatives.h"

#include <utility>

namespace kelvo::types {

json::RecordSpec record_spec(const HelloEvent*) {
  return {.name = "hello", .description = "Sent once after connecting."};
}
json::RecordSpec record_spec(const ResyncEvent*) {
  return {.name = "resync",
          .description = "The client asked for `since` older than the retained buffer; it must refetch state."};
}
json::RecordSpec record_spec(const AuthChangedEvent*) { return {.name = "auth_changed"}; }
json::RecordSpec record_spec(const ProjectsChangedEvent*) { return {.name = "projects_changed"}; }
json::RecordSpec record_spec(const SettingsChangedEvent*) {
  return {.name = "settings_changed", .description = "User settings changed (on this or another device)."};
}
json::RecordSpec record_spec(const TeamUpdatedEvent*) {
  return {.name = "team_updated", .description = "A team was created or one of its members changed."};
}
json::RecordSpec record_spec(const BoardUpdatedEvent*) {
  return {.name = "board_updated",
          .description = "A project's board changed (cards, comments or teammates): refetch it."};
}
json::RecordSpec record_spec(const TeamMessageEvent*) {
  return {.name = "team_message", .description = "A hand-off between team members (or from the user) was posted."};
}
json::RecordSpec record_spec(const SessionUpdatedEvent*) { return {.name = "session_updated"}; }
json::RecordSpec record_spec(const SessionAttentionEvent*) {
  return {.name = "session_attention",
          .description = "The agent needs the human or finished a turn: clients may show a notification."};
}
json::RecordSpec record_spec(const ChatItemEvent*) {
  return {.name = "chat_item", .description = "A chat transcript item was added or changed (upsert by `item.seq`)."};
}
json::RecordSpec record_spec(const LogEvent*) {
  return {.name = "log", .description = "Free-form diagnostic message (dev tooling)."};
}

namespace {

// True when the struct describes at least one public member, e.g. true for `LogEvent` and false
// for `ResyncEvent`. The writer and the schema both branch on it; if they used different tests,
// the schema could promise a `data` entry that is not sent.
template <class V>
constexpr bool has_fields = !boost::mp11::mp_empty<json::public_members<V>>::value;

}  // namespace

std::string_view event_type(const Event& event) {
  return std::visit([](const auto& v) { return json::record_meta<std::decay_t<decltype(v)>>().name; }, event);
}

void write_tag(json::Writer& w, std::string_view tag) {
  w.key("type");
  w.string(tag);
}

// Writes entries without braces, so the caller decides what surrounds them: the event codec adds
// nothing else, the envelope codec puts `seq` and `ts` first. A resync gives `"type":"resync"`; a
// sign-in gives `"type":"auth_changed","data":{"signed_in":true}`.
void write_event_entries(json::Writer& w, const Event& event) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        write_tag(w, json::record_meta<V>().name);
        if constexpr (has_fields<V>) {
          w.key("data");
          json::Codec<V>::write(w, v);
        }
      },
      event);
}

}  // namespace kelvo::types

namespace kelvo::json {

void Codec<types::Event>::write(Writer& w, const types::Event& event) {
  w.begin_object();
  types::write_event_entries(w, event);
  w.end_object();
}

// Builds one object schema per alternative and joins them with `oneOf`. The one-word `enum` on
// `type` is what tells the members apart, so two variants must not share a record name.
boost::json::value Codec<types::Event>::component() {
  boost::json::array members;
  types::for_each_alternative<types::Event>([&members]<class V>(const V*) {
    const RecordMeta& meta = record_meta<V>();
    boost::json::object props{
        {"type", boost::json::object{{"type", "string"}, {"enum", boost::json::array{boost::json::string(meta.name)}}}}};
    boost::json::array required;
    if constexpr (types::has_fields<V>) {
      // The payload schema is embedded here, not referenced by name, so the variant structs need
      // no components of their own.
      props["data"] = Codec<V>::component();
      required.emplace_back("data");
    }
    required.emplace_back("type");
    boost::json::object member{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
    if (!meta.description.empty()) member["description"] = meta.description;
    members.emplace_back(std::move(member));
  });
  return boost::json::object{{"oneOf", std::move(members)}};
}

// Because the payloads are embedded, the types they refer to have to be collected through each
// variant's own `inner`. Without this, a reference inside an embedded payload could lack its
// component.
void Codec<types::Event>::inner(Referrals& refs) {
  types::for_each_alternative<types::Event>([&refs]<class V>(const V*) { Codec<V>::inner(refs); });
}

void Codec<types::EventEnvelope>::write(Writer& w, const types::EventEnvelope& envelope) {
  w.begin_object();
  w.key("seq");
  w.uinteger(envelope.seq);
  w.key("ts");
  w.integer(envelope.ts);
  types::write_event_entries(w, envelope.event);
  w.end_object();
}

// `allOf` mirrors the flat object on the wire: one value has to satisfy both the event schema and
// this head. The head therefore lists just `seq` and `ts`, and leaves `type` and `data` to the
// event part.
boost::json::value Codec<types::EventEnvelope>::component() {
  boost::json::object head{
      {"type", "object"},
      {"properties",
       boost::json::object{
           {"seq", boost::json::object{{"type", "integer"},
                                       {"format", "int64"},
                                       {"minimum", 0},
                                       {"description",
                                        "Monotonic per-core sequence number; clients reconnect with `?since=<seq>`."}}},
           {"ts", boost::json::object{{"type", "integer"}, {"format", "int64"}, {"description", "Unix time in milliseconds."}}},
       }},
      {"required", boost::json::array{"seq", "ts"}},
  };
  return boost::json::object{
      {"allOf", boost::json::array{schema_ref("Event"), std::move(head)}},
      {"description", "Envelope for every server→client message on `/ws/events`."},
  };
}

}  // namespace kelvo::json
