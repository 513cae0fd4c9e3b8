// Chat transcripts: one `ChatItem` per entry, stored as JSON text, sent in
// the `chat_item` event and in transcript responses, always as the same
// bytes. An item is one flat object: `seq`, `at`, then the body's `kind`
// tag and the fields of that kind.
//
// Stored items are read back by `json::read<ChatItem>`, which accepts the
// members in any order (the tag may come after the fields), refuses a
// missing, repeated or unknown `kind`, and drops members the kind does not
// have. Each body struct below carries its tag as its record name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "api-types/modes.h"
#include "json/codec.h"
#include "json/record.h"

namespace kelvo::types {

// The user's answer to a permission request: this once, from now on, or no.
enum class PermissionDecision { allow, always, deny };
BOOST_DESCRIBE_ENUM(PermissionDecision, allow, always, deny)

// How a notice in a transcript reads.
enum class NoticeLevel { info, error };
BOOST_DESCRIBE_ENUM(NoticeLevel, info, error)

struct UserBody {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(UserBody, (), (text))
json::RecordSpec record_spec(const UserBody*);

struct TextBody {
  std::string text;        // Markdown
  bool streaming = false;  // tokens still arriving
};
BOOST_DESCRIBE_STRUCT(TextBody, (), (text, streaming))
json::RecordSpec record_spec(const TextBody*);

struct ThinkingBody {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(ThinkingBody, (), (text))
json::RecordSpec record_spec(const ThinkingBody*);

struct ToolBody {
  std::string id;
  std::string name;
  boost::json::value input;  // as the agent gave it; null is a value
  std::optional<std::string> result;
  bool is_error = false;
  bool done = false;
};
BOOST_DESCRIBE_STRUCT(ToolBody, (), (id, name, input, result, is_error, done))
json::RecordSpec record_spec(const ToolBody*);

struct PermissionBody {
  std::string request_id;
  std::string tool;
  boost::json::value input;
  std::optional<std::string> description;
  std::optional<std::string> decision;  // allow | always | deny once answered
};
BOOST_DESCRIBE_STRUCT(PermissionBody, (), (request_id, tool, input, description, decision))
json::RecordSpec record_spec(const PermissionBody*);

struct TurnEndBody {
  bool is_error = false;
  std::optional<std::int64_t> duration_ms;
  std::optional<double> cost_usd;  // not finite is written as null
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(TurnEndBody, (), (is_error, duration_ms, cost_usd, message))
json::RecordSpec record_spec(const TurnEndBody*);

struct NoticeBody {
  std::string text;
  std::string level;  // info | error
};
BOOST_DESCRIBE_STRUCT(NoticeBody, (), (text, level))
json::RecordSpec record_spec(const NoticeBody*);

// The kinds of chat items, in their fixed order.
using ChatBody = std::variant<UserBody, TextBody, ThinkingBody, ToolBody, PermissionBody, TurnEndBody, NoticeBody>;

struct ChatItem {
  std::int64_t seq = 0;  // place in the transcript; a rewrite replaces by seq
  std::int64_t at = 0;   // milliseconds since the Unix epoch
  ChatBody body;
};

// The `kind` tag of a body ("user", "text", …).
std::string_view chat_kind(const ChatBody& body);

// Which field of a stored `permission` item a member key names; `skip` for
// every other key. Exact, case-sensitive; never fails.
enum class PermissionField { request_id, tool, input, description, decision, skip };
PermissionField permission_fields(std::string_view key);
PermissionField permission_fields(std::span<const std::uint8_t> key);

// Which field of a stored `turn_end` item a member key names.
enum class TurnEndField { is_error, duration_ms, cost_usd, message, skip };
TurnEndField turn_end_fields(std::string_view key);

struct PermissionAnswer {
  std::string request_id;
  std::string decision;  // allow | always | deny (checked by the chat service)
  std::optional<std::string> message;
  std::optional<boost::json::value> answers;  // null reads as absent
};
BOOST_DESCRIBE_STRUCT(PermissionAnswer, (), (request_id, decision, message, answers))
json::RecordSpec record_spec(const PermissionAnswer*);

struct SetPermissionMode {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(SetPermissionMode, (), (mode))
json::RecordSpec record_spec(const SetPermissionMode*);

struct SetModel {
  std::string model;   // empty: the agent's default
  std::string effort;  // missing or empty: the default effort
};
BOOST_DESCRIBE_STRUCT(SetModel, (), (model, effort))
json::RecordSpec record_spec(const SetModel*);

}  // namespace kelvo::types

namespace kelvo::json {

template <>
struct Codec<types::ChatBody> {
  static constexpr bool named = true;
  static std::string_view name() { return "ChatBody"; }
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::ChatBody>(); }
  static boost::json::value component();
  static void inner(Referrals&) {}
};

template <>
struct Codec<types::ChatItem> {
  static constexpr bool named = true;
  static std::string_view name() { return "ChatItem"; }
  static void write(Writer& w, const types::ChatItem& item);
  // The stored-item reader.
  static bool read(Reader& r, types::ChatItem& item);
  static boost::json::object schema() { return schema_ref(name()); }
  static void uses(Referrals& refs) { refs.add<types::ChatItem>(); }
  static boost::json::value component();
  static void inner(Referrals& refs) { refs.add<types::ChatBody>(); }
};

}  // namespace kelvo::json
