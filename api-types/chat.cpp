/*
 * Describes the chat records and converts a `ChatItem` to and from one flat JSON object, in which
 * `seq`, `at`, the tag `kind` and the body's own fields stand side by side. As `kind` may come
 * after the fields it governs, reading takes two passes: the first reads `seq` and `at` and marks
 * where the other values start, the second picks the body type by its tag and rewinds to each
 * marked value. The tag is the record's spec name, used alike by writing, reading, `chat_kind` and
 * the schema, so renaming a body record changes the wire format.
 */
#include "api-types/chat.h"

#include "api-types/alternatives.h"

#include <vector>

namespace kelvo::types {

json::RecordSpec record_spec(const UserBody*) { return {.name = "user", .description = "A message from the user."}; }

json::RecordSpec record_spec(const TextBody*) {
  return {.name = "text", .description = "Assistant prose (Markdown). `streaming` while tokens are still arriving."};
}

json::RecordSpec record_spec(const ThinkingBody*) { return {.name = "thinking"}; }

json::RecordSpec record_spec(const ToolBody*) {
  return {.name = "tool", .description = "A tool call and, once it finishes, its result."};
}

json::RecordSpec record_spec(const PermissionBody*) {
  return {.name = "permission",
          .description = "The agent asks to use a tool. `decision` is `allow | always | deny` once answered.",
          .fields = {{.member = "decision", .values = json::enum_names<PermissionDecision>}}};
}

json::RecordSpec record_spec(const TurnEndBody*) { return {.name = "turn_end", .description = "End of a turn."}; }

json::RecordSpec record_spec(const NoticeBody*) {
  return {.name = "notice",
          .description = "Something Kelvo tells the user (agent restarted, error, …).",
          .fields = {{.member = "level", .values = json::enum_names<NoticeLevel>}}};
}

json::RecordSpec record_spec(const PermissionAnswer*) {
  return {.name = "PermissionAnswer",
          .fields = {
              {.member = "decision",
               .description = "`allow | always | deny`",
               .values = json::enum_names<PermissionDecision>},
              {.member = "message", .description = "Optional note to the agent when denying."},
              {.member = "answers",
               .description =
                   "Answers for `AskUserQuestion` (question text → chosen label), merged into the tool input."},
          }};
}

json::RecordSpec record_spec(const SetPermissionMode*) {
  return {.name = "SetPermissionMode",
          .fields = {{.member = "mode",
                      .description = "`default | acceptEdits | plan | bypassPermissions`",
                      .values = json::enum_names<PermissionMode>}}};
}

// `effort` may be left out of the body, while `model` has no default mark; for the model, the
// empty text is the way to ask for the agent's default.
json::RecordSpec record_spec(const SetModel*) {
  return {.name = "SetModel",
          .description = "Change a running session's model and effort. They apply from the next message.",
          .fields = {
              {.member = "model", .description = "\"\" = the agent's default."},
              {.member = "effort",
               .description = "\"\" = the default effort.",
               .defaulted = true,
               .values = effort_or_default_names},
          }};
}

// `decay_t` strips the const reference that `visit` passes, leaving the plain type `record_meta`
// is looked up with. The name comes from the metadata, not from the contents of `body`.
std::string_view chat_kind(const ChatBody& body) {
  return std::visit([](const auto& b) { return json::record_meta<std::decay_t<decltype(b)>>().name; }, body);
}

// Matching is exact and case-sensitive, so `Tool` is skipped like any unknown key. `field_of`
// turns the result into a field index, so the enumerators' numbers must agree with the order of
// the record's fields.
PermissionField permission_fields(std::string_view key) {
  if (key == "request_id") return PermissionField::request_id;
  if (key == "tool") return PermissionField::tool;
  if (key == "input") return PermissionField::input;
  if (key == "description") return PermissionField::description;
  if (key == "decision") return PermissionField::decision;
  return PermissionField::skip;
}

// Looks at the bytes in place without copying; an empty span becomes an empty key and is skipped.
PermissionField permission_fields(std::span<const std::uint8_t> key) {
  return permission_fields(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Follows the same rule as `permission_fields`: the result's number serves as the field index in
// `read_body`, and a new field needs a line here or its key is ignored.
TurnEndField turn_end_fields(std::string_view key) {
  if (key == "is_error") return TurnEndField::is_error;
  if (key == "duration_ms") return TurnEndField::duration_ms;
  if (key == "cost_usd") return TurnEndField::cost_usd;
  if (key == "message") return TurnEndField::message;
  return TurnEndField::skip;
}

}  // namespace kelvo::types

namespace kelvo::json {
namespace {

using types::ChatBody;

// A member set aside until the item's kind is known.
struct Member {
  // An owned copy, because `next_key` overwrites the reader's key view on each step.
  std::string key;
  // The position of the unread value; it has meaning just for the reader that made it.
  Reader::Mark value;
};

// The field a member key names in body V, or -1 to skip it.
template <class V>
int field_of(std::string_view key) {
  if constexpr (std::is_same_v<V, types::PermissionBody>) {
    auto f = types::permission_fields(key);
    return f == types::PermissionField::skip ? -1 : static_cast<int>(f);
  } else if constexpr (std::is_same_v<V, types::TurnEndBody>) {
    auto f = types::turn_end_fields(key);
    return f == types::TurnEndField::skip ? -1 : static_cast<int>(f);
  } else {
    return record_meta<V>().find(key, -1);
  }
}

// Second pass: fills `body` from the marked values in input order, then checks that no required
// field is absent. The reader is left wherever the last value ended, so the caller has to restore
// its position.
template <class V>
bool read_body(Reader& r, const std::vector<Member>& members, V& body) {
  const RecordMeta& meta = record_meta<V>();
  // One bit per field index: after fields 0 and 2 the mask is binary 101, that is 5. This limits a
  // body record to 64 fields, since a larger shift is undefined.
  std::uint64_t seen = 0;
  for (const auto& m : members) {
    if (m.key == "kind") continue;
    int i = field_of<V>(m.key);
    // Unknown keys are ignored before the duplicate check, so repeating one is no error.
    if (i < 0) continue;
    std::uint64_t bit = std::uint64_t{1} << i;
    // Rewinding comes before the duplicate check, so that the error is placed at the repeated
    // value.
    r.rewind(m.value);
    if (seen & bit) return r.fail_data("duplicate field `" + m.key + "`");
    seen |= bit;
    if (!Codec<V>::read_field(r, body, static_cast<std::size_t>(i))) {
      // Adds the key to the error's path, so that a failure deep inside a value names the field it
      // lies under.
      r.prefix_key(m.key);
      return false;
    }
  }
  for (std::size_t i = 0; i < meta.fields.size(); ++i) {
    if (meta.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return r.fail_data("missing field `" + std::string(meta.fields[i].key) + "`");
    }
  }
  return true;
}

// Reads the body whose tag is `kind` into `body`; false for an unknown tag,
// with `known` false.
bool read_kind(Reader& r, std::string_view kind, const std::vector<Member>& members, ChatBody& body, bool& known) {
  known = false;
  bool ok = false;
  types::for_each_alternative<ChatBody>([&]<class V>(const V*) {
    // The walk cannot be stopped early, so `known` makes the remaining alternatives do nothing
    // once one has matched.
    if (known || record_meta<V>().name != kind) return;
    known = true;
    // `emplace` discards the item's former body and starts from a fresh V, so no old field values
    // survive; after a failure the body may be partly filled.
    ok = read_body(r, members, body.emplace<V>());
  });
  return ok;
}

std::string unknown_kind(std::string_view kind) {
  std::string msg = "unknown variant `" + std::string(kind) + "`, expected one of ";
  std::size_t i = 0;
  types::for_each_alternative<ChatBody>([&]<class V>(const V*) {
    // `i` is 0 just for the first name, which therefore gets no comma: names a and b come out as
    // "`a`, `b`".
    msg += i++ ? ", `" : "`";
    msg += record_meta<V>().name;
    msg += '`';
  });
  return msg;
}

}  // namespace

void Codec<types::ChatItem>::write(Writer& w, const types::ChatItem& item) {
  w.begin_object();
  w.key("seq");
  w.integer(item.seq);
  w.key("at");
  w.integer(item.at);
  std::visit(
      [&w](const auto& b) {
        w.key("kind");
        w.string(record_meta<std::decay_t<decltype(b)>>().name);
        // Adds the body's fields to the object already open, without a nested one; `read` expects
        // this flat form.
        write_fields(w, b);
      },
      item.body);
  w.end_object();
}

// Checks run in a fixed order that decides which error is reported: JSON syntax and `seq`/`at`
// values as they come, then missing `seq`, missing `at`, the tag, and last the body. So
// `{"kind":"nope"}` is reported for its missing `seq`, not for the kind.
bool Codec<types::ChatItem>::read(Reader& r, types::ChatItem& item) {
  if (r.peek() != '{') return r.invalid_type("struct ChatItem");
  if (!r.enter_object()) return false;
  std::vector<Member> members;
  bool have_seq = false, have_at = false;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto n = r.next_key(key, first);
    if (n == Reader::Next::Error) return false;
    if (n == Reader::Next::End) break;
    if (key == "seq" || key == "at") {
      bool& have = key == "seq" ? have_seq : have_at;
      std::int64_t& v = key == "seq" ? item.seq : item.at;
      // Keeps the name for the error path, as reading the value moves the reader on from the key.
      std::string name(key);
      if (have) return r.fail_data_at_key("duplicate field `" + name + "`");
      have = true;
      if (!Codec<std::int64_t>::read(r, v)) {
        r.prefix_key(name);
        return false;
      }
      continue;
    }
    // The mark has to be taken before the value is skipped, since it is where the second pass
    // starts reading.
    members.push_back({std::string(key), r.mark()});
    if (!r.skip_value()) {
      r.prefix_key(members.back().key);
      return false;
    }
  }
  // The position behind the whole item. The second pass jumps back into it, and without the final
  // rewind to this mark the surrounding parse would go on from inside the item.
  const Reader::Mark end = r.mark();
  if (!have_seq) return r.fail_data("missing field `seq`");
  if (!have_at) return r.fail_data("missing field `at`");

  // Pointing into `members` is sound from here on, because the vector no longer grows. The loop
  // runs to the end to catch a second `kind`.
  const Member* kind_member = nullptr;
  for (const auto& m : members) {
    if (m.key != "kind") continue;
    if (kind_member) {
      r.rewind(m.value);
      return r.fail_data("duplicate field `kind`");
    }
    kind_member = &m;
  }
  if (!kind_member) return r.fail_data("missing field `kind`");
  r.rewind(kind_member->value);
  std::string kind;
  if (!r.read_string(kind, "variant identifier")) {
    r.prefix_key("kind");
    return false;
  }
  bool known = false;
  if (!read_kind(r, kind, members, item.body, known)) {
    // For a known kind `read_body` has already recorded its error, which must not be replaced by
    // the one about the tag.
    if (!known) {
      r.prefix_key("kind");
      return r.fail_data(unknown_kind(kind));
    }
    return false;
  }
  r.rewind(end);
  return true;
}

// `allOf` joins the body's schema with `seq` and `at`, matching the flat object that `write`
// produces. These two properties are written by hand, so a change to the item's own fields has to
// be made here, in `write` and in `read`.
boost::json::value Codec<types::ChatItem>::component() {
  boost::json::object head{
      {"type", "object"},
      {"properties", boost::json::object{
                         {"seq", boost::json::object{{"type", "integer"}, {"format", "int64"}}},
                         {"at", boost::json::object{{"type", "integer"}, {"format", "int64"}, {"description", "Unix ms."}}},
                     }},
      {"required", boost::json::array{"seq", "at"}},
  };
  return boost::json::object{
      {"allOf", boost::json::array{schema_ref("ChatBody"), std::move(head)}},
      {"description", "One entry in a chat session's transcript."},
  };
}

// Takes each body's own schema and adds the tag to it. The `kind` enumeration holds a single name
// per body, so with distinct names an item can match just one branch of `oneOf`.
boost::json::value Codec<types::ChatBody>::component() {
  boost::json::array members;
  types::for_each_alternative<ChatBody>([&members]<class V>(const V*) {
    boost::json::object s = Codec<V>::component().as_object();
    std::string_view tag = record_meta<V>().name;
    s["properties"].as_object()["kind"] =
        boost::json::object{{"type", "string"}, {"enum", boost::json::array{boost::json::string(tag)}}};
    // A schema may come without a `required` list; one is created first, because `as_array` throws
    // on the null that `[]` would otherwise insert.
    if (!s.contains("required")) s["required"] = boost::json::array{};
    s["required"].as_array().emplace_back("kind");
    members.emplace_back(std::move(s));
  });
  return boost::json::object{{"oneOf", std::move(members)}};
}

}  // namespace kelvo::json
