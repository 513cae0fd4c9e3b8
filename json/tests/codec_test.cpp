// The record machinery, exercised on small records of its own so that its
// rules are pinned down apart from any API record.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "json/codec.h"

namespace kelvo::json::testing {

// Enumerator names double as the JSON texts, so `dark_blue` is written with its underscore. With
// no `inline_schema` in its spec, a field of this type refers to a shared `Color` component.
enum class Color { red, dark_blue };
BOOST_DESCRIBE_ENUM(Color, red, dark_blue)
EnumSpec enum_spec(const Color*) { return {.name = "Color", .description = "A colour."}; }

// `line` is the one member that may be absent or null. `path` and `text` have no table entry that
// relaxes them, so reading a note without either one fails.
struct Note {
  std::string path;
  std::optional<std::uint32_t> line;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Note, (), (path, line, text))
RecordSpec record_spec(const Note*) {
  return {.name = "Note", .description = "A note.", .fields = {{.member = "line", .description = "1-based."}}};
}

// One member for each kind of value the codec has to handle: text, flag, optional, list of
// records, map, free JSON, signed and unsigned integers, enum and floating point. The error,
// schema and metadata tests all lean on this mix, so a new member also changes their expected
// keys.
struct Doc {
  std::string name;
  std::string template_;
  bool draft = false;
  std::optional<std::string> title;
  std::vector<Note> notes;
  std::map<std::string, std::string> tags;
  boost::json::value input;
  std::int64_t at = 0;
  std::optional<Color> color;
  std::uint16_t port = 0;
  double ratio = 0;
};
BOOST_DESCRIBE_STRUCT(Doc, (), (name, template_, draft, title, notes, tags, input, at, color, port, ratio))
RecordSpec record_spec(const Doc*) {
  // Entries are matched by C++ member name, not by JSON key, hence `template_` with its trailing
  // underscore. A member without an entry keeps its own name as key and its requiredness from its
  // type. `minimum` only describes the port in the schema: reading does not enforce it, as the
  // round trip below reads back a port of 0.
  return {.name = "Doc",
          .fields = {
              {.member = "template_", .key = "template"},
              {.member = "draft", .defaulted = true},
              {.member = "tags", .description = "Labels.", .show_default = true},
              {.member = "color", .description = "Paint."},
              {.member = "port", .defaulted = true, .format = "", .minimum = 1},
              {.member = "ratio", .defaulted = true},
          }};
}

// Values the schema lists in place: no component of their own.
enum class Shade { light, dark };
BOOST_DESCRIBE_ENUM(Shade, light, dark)
EnumSpec enum_spec(const Shade*) { return {.name = "Shade", .inline_schema = true}; }

// Holds the same inline enum plain and optional, because the optional one must also admit null in
// its list of values.
struct Lamp {
  Shade shade = Shade::light;
  std::optional<Shade> was;
};
BOOST_DESCRIBE_STRUCT(Lamp, (), (shade, was))
RecordSpec record_spec(const Lamp*) {
  return {.name = "Lamp", .fields = {{.member = "shade", .description = "`light | dark`"}}};
}

// Text fields whose values are a fixed set; `default_` and `auto_` are
// the words "default" and "auto".
enum class Mood { default_, calm, auto_ };
BOOST_DESCRIBE_ENUM(Mood, default_, calm, auto_)

struct Diary {
  // The members are plain text in four shapes: bare, optional, list and map. The set of words
  // therefore has to reach the string itself, wherever it sits inside the container.
  std::string mood;
  std::optional<std::string> was;
  std::vector<std::string> days;
  std::map<std::string, std::string> by_name;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Diary, (), (mood, was, days, by_name, note))
RecordSpec record_spec(const Diary*) {
  // `enum_names<Mood>` is given as a function, not as a list, and it affects the schema alone.
  // `note` has no entry, which gives the tests an unrestricted text field to compare with.
  return {.name = "Diary",
          .fields = {
              {.member = "mood", .description = "How it went.", .values = enum_names<Mood>},
              {.member = "was", .values = enum_names<Mood>},
              {.member = "days", .values = enum_names<Mood>},
              {.member = "by_name", .values = enum_names<Mood>},
          }};
}

// The smallest record with one required and one defaulted field. The defaulted one comes last, so
// the array form can leave it out.
struct Pair {
  std::string a;
  bool b = false;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (a, b))
RecordSpec record_spec(const Pair*) { return {.name = "Pair", .fields = {{.member = "b", .defaulted = true}}}; }

// Fields whose `required` the table sets outright.
struct Shelf {
  // `count` starts at 7 rather than 0, so a test can tell a kept member initializer from a value
  // that was zeroed while reading.
  std::string name;
  std::uint32_t count = 7;
  std::optional<std::string> label;
  std::optional<Note> note;
  std::optional<Note> spare;
};
BOOST_DESCRIBE_STRUCT(Shelf, (), (name, count, label, note, spare))
RecordSpec record_spec(const Shelf*) {
  return {.name = "Shelf",
          .fields = {
              {.member = "count", .required = false},
              {.member = "label", .required = true},
              {.member = "note", .description = "Pinned."},
          }};
}

struct Mistyped {
  std::string a;
};
BOOST_DESCRIBE_STRUCT(Mistyped, (), (a))
RecordSpec record_spec(const Mistyped*) {
  // The entry for `b` matches no described member. It still compiles, since members are named by
  // strings, and the mismatch only shows up in the record's metadata.
  return {.name = "Mistyped", .fields = {{.member = "a"}, {.member = "b", .description = "no such field"}}};
}

namespace {

// Reads text that must fail because of its data, not its syntax. On an unexpected success it
// returns an empty error, because `error()` may only be used on a failed read; the caller's
// comparison then fails too and the remaining cases still run.
ReadError data_error_of(std::string_view text) {
  auto r = read<Doc>(text);
  EXPECT_FALSE(r) << text;
  if (r) return {};
  EXPECT_FALSE(r.error().syntax) << text << ": " << r.error().reason();
  return r.error();
}

// Writes a nearly empty record first and a full one second. Absent optionals appear as null and
// empty containers as `[]` and `{}`, so the set of keys does not depend on the values.
TEST(RecordWriteTest, EveryKeyInDeclarationOrderAbsentValuesAsNull) {
  Doc d;
  d.name = "n";
  EXPECT_EQ(to_string(d),
            R"({"name":"n","template":"","draft":false,"title":null,"notes":[],"tags":{},"input":null,)"
            R"("at":0,"color":null,"port":0,"ratio":0})");

  d.template_ = "t";
  d.title = "T";
  d.notes = {{"a.cpp", 3, "x"}, {"b.cpp", std::nullopt, "y"}};
  // Inserted in reverse order on purpose: `std::map` sorts its keys, so `alpha` is written before
  // `zeta`.
  d.tags = {{"zeta", "1"}, {"alpha", "2"}};
  // Free JSON is written with its keys sorted as well. Boost's object keeps insertion order, `b`
  // then `a`, yet the expected text below has `a` first, so the ordering comes from the writer.
  d.input = boost::json::parse(R"({"b":1,"a":[true]})");
  d.at = -1;
  d.color = Color::dark_blue;
  d.port = 65535;
  d.ratio = 0.25;
  EXPECT_EQ(to_string(d),
            R"({"name":"n","template":"t","draft":false,"title":"T","notes":[{"path":"a.cpp","line":3,"text":"x"},)"
            R"({"path":"b.cpp","line":null,"text":"y"}],"tags":{"alpha":"2","zeta":"1"},"input":{"a":[true],"b":1},)"
            R"("at":-1,"color":"dark_blue","port":65535,"ratio":0.25})");
}

TEST(RecordReadTest, FillsFieldsSkipsUnknownKeysAndTakesDefaults) {
  // Unknown keys appear at the top level and inside a note, one of them with a nested value, and
  // each must be passed over whole. `draft`, `tags`, `port` and `ratio` are left out and take
  // their defaults, while the five required keys are present.
  auto r = read<Doc>(R"( {"extra":{"deep":[1,{"x":null}]},"name":"n","template":"t","title":null,
      "notes":[{"path":"p","text":"t","other":1}],"input":null,"at":5,"color":"red","unknown":"\u00e9"} )");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->template_, "t");
  EXPECT_FALSE(r->draft);
  EXPECT_FALSE(r->title);
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_FALSE(r->notes[0].line);
  // `input` is required, but null is a value like any other for free JSON: what counts is that the
  // key is there.
  EXPECT_TRUE(r->input.is_null());
  EXPECT_EQ(r->at, 5);
  EXPECT_EQ(r->color, Color::red);
  EXPECT_EQ(r->port, 0);
}

// The values are picked to be easily damaged on the way: non-ASCII text with quotes, the largest
// 32-bit unsigned number, and 0.1, which has no exact binary form. The two records are compared
// through their texts, as `Doc` has no equality operator.
TEST(RecordReadTest, WritingWhatWasReadGivesTheSameRecord) {
  Doc d;
  d.name = "\xe2\x86\x92 \"q\"";
  d.notes = {{"p", 4294967295u, "t"}};
  d.tags = {{"k", "v"}};
  d.input = boost::json::parse(R"([1,"x",{"a":null}])");
  d.color = Color::red;
  d.ratio = 0.1;
  auto back = read<Doc>(to_string(d));
  ASSERT_TRUE(back) << back.error().reason();
  EXPECT_EQ(to_string(*back), to_string(d));
}

TEST(RecordReadTest, DataErrorsCarryMessagePathAndPosition) {
  // Holds four of the five required fields and leaves out `notes`. The cases built on it still
  // report their own fault, because a bad value or a repeated key stops the read before the check
  // for missing fields at the closing brace.
  const std::string base = R"("name":"n","template":"t","input":1,"at":1)";
  // Columns count from 1 and point at the last character of a wrong scalar, the opening bracket of
  // a wrong container, the closing quote of a repeated key, or the closing brace when a field is
  // missing. With the base text, the brace and 42 characters fill columns 1 to 43, the comma is
  // 44, and `"at"` ends at 48. That key is refused before its value 1.5 is looked at. Of several
  // missing fields, the first declared is named.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"n","input":1,"at":1})", "missing field `template` at line 1 column 29"},
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "name: invalid type: null, expected a string at line 1 column 12"},
      {"{" + base + R"(,"draft":"yes"})", "draft: invalid type: string \"yes\", expected a boolean at line 1 column 57"},
      {"{" + base + R"(,"at":1.5})", "duplicate field `at` at line 1 column 48"},
      {R"({"at":1.5})", "at: invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
      {R"({"port":65536})", "port: invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "port: invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"ratio":"x"})", "ratio: invalid type: string \"x\", expected f64 at line 1 column 12"},
      {R"({"notes":{}})", "notes: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"notes":[{"path":"p","text":"t"},{"path":"p","text":"t"},{"path":"p","line":-1}]})",
       "notes[2].line: invalid value: integer `-1`, expected u32 at line 1 column 79"},
      {R"({"notes":[{"path":"p","line":4294967296,"text":"t"}]})",
       "notes[0].line: invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"notes":[{"path":"p"}]})", "notes[0]: missing field `text` at line 1 column 22"},
      {R"({"notes":[5]})", "notes[0]: invalid type: integer `5`, expected struct Note at line 1 column 11"},
      {R"({"tags":{"a":1}})", "tags.a: invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"tags":[]})", "tags: invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"color":"Red"})", "color: unknown variant `Red`, expected one of `red`, `dark_blue` at line 1 column 14"},
      {R"({"color":1})", "color: invalid type: integer `1`, expected enum Color at line 1 column 10"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"("doc")", "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
      {"{\n  \"name\": true\n}", "name: invalid type: boolean `true`, expected a string at line 2 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error_of(c.text).reason(), c.reason) << c.text;
}

// The path stays empty because the fault belongs to the record and not to the value of `b`; the
// key is named in the message alone. Free JSON values differ here: they accept a repeated key and
// keep the last value.
TEST(RecordReadTest, RepeatedKeyIsRefusedEvenWithEqualValues) {
  auto r = read<Pair>(R"({"a":"x","b":true,"b":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `b`");
  EXPECT_TRUE(r.error().path.empty());
}

TEST(RecordReadTest, SyntaxErrorsInsideFieldsKeepTheirKindAndPath) {
  // The cut-off `tru` sits two levels down, so the path has to be built up through the list index
  // and the inner field while the error stays a syntax error.
  auto r = read<Doc>(R"({"notes":[{"path":"p", "text": tru}]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().syntax);
  EXPECT_EQ(r.error().path, "notes[0].text");
  // Malformed text after a wrong value is not reached: the first failure wins.
  auto t = read<Pair>(R"({"a":1,)");
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().syntax);
  // An unknown key's value must be well-formed.
  auto u = read<Pair>(R"({"a":"x","zz":[1,}")");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().syntax);
  // The fault lies in the second element of the list, yet the path ends at the key: skipping a
  // value adds no steps of its own, unlike reading one.
  EXPECT_EQ(u.error().path, "zz");
}

// A record can also be given as a JSON array, matched by position. Reordering the members of a
// described struct therefore changes what such input means, even though the object form would read
// the same.
TEST(RecordReadTest, ArrayFormTakesValuesInDeclarationOrder) {
  auto p = read<Pair>(R"(["x", true])");
  ASSERT_TRUE(p) << p.error().reason();
  EXPECT_EQ(p->a, "x");
  EXPECT_TRUE(p->b);

  auto short_ok = read<Pair>(R"(["x"])");  // `b` is defaulted
  ASSERT_TRUE(short_ok);
  EXPECT_FALSE(short_ok->b);

  // The length is reported at the closing bracket and counts what was given: in `["x",true,1]`
  // that is 3 at column 12. A wrong element is still reported under its field name, `a`, and not
  // under its index.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["x",true,1])", "invalid length 3, expected struct Pair with 2 elements at line 1 column 12"},
      {"[5]", "a: invalid type: integer `5`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read<Pair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_FALSE(r.error().syntax);
    EXPECT_EQ(r.error().reason(), c.reason);
  }
  // The expected length counts all three members, including the optional `line`, so it is the full
  // size of the record and not the smallest accepted one.
  auto one = read<Note>("[]");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 0, expected struct Note with 3 elements");
}

TEST(RecordReadTest, NestedDepthIsLimitedInsideRecords) {
  // The brackets are never closed, so the message also shows that the depth check strikes before
  // the end of the text is reached. Going too deep counts as a syntax error.
  std::string deep = R"({"name":"n","input":)" + std::string(500, '[');
  auto r = read<Doc>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(r.error().syntax);
}

TEST(RecordReadTest, ReadResultConvertsToAnError) {
  // After conversion the position is part of the message. In `ReadError` it is kept apart:
  // `message` has the bare text and `reason()` adds path and position.
  auto r = read<Pair>("{}").to_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `a` at line 1 column 2");
}

TEST(RecordSchemaTest, BuiltFromTheDeclaration) {
  // Boost compares objects without regard to key order but arrays element by element. The order of
  // `properties` is thus not checked here, while `required` must follow the order of declaration.
  auto s = schema<Doc>();
  auto expected = boost::json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string"},
      "template": {"type": "string"},
      "draft": {"type": "boolean"},
      "title": {"type": ["string", "null"]},
      "notes": {"type": "array", "items": {"$ref": "#/components/schemas/Note"}},
      "tags": {"type": "object", "additionalProperties": {"type": "string"},
               "propertyNames": {"type": "string"}, "description": "Labels.", "default": {}},
      "input": {},
      "at": {"type": "integer", "format": "int64"},
      "color": {"oneOf": [{"$ref": "#/components/schemas/Color", "description": "Paint."}, {"type": "null"}]},
      "port": {"type": "integer", "minimum": 1},
      "ratio": {"type": "number", "format": "double"}
    },
    "required": ["name", "template", "notes", "input", "at"]
  })");
  EXPECT_EQ(s, expected) << to_string(s);

  // An optional number gets a two-part type, and its unsigned type still supplies the minimum of
  // 0. Contrast the optional `color` above, which needs `oneOf` because a reference cannot carry a
  // second type.
  auto note = schema<Note>();
  EXPECT_EQ(note, boost::json::parse(R"({
    "type": "object", "description": "A note.",
    "properties": {
      "path": {"type": "string"},
      "line": {"type": ["integer", "null"], "format": "int32", "minimum": 0, "description": "1-based."},
      "text": {"type": "string"}
    },
    "required": ["path", "text"]
  })")) << to_string(note);

  EXPECT_EQ(schema<Color>(),
            boost::json::parse(R"({"type":"string","enum":["red","dark_blue"],"description":"A colour."})"));
}

TEST(RecordSchemaTest, ReferredSchemasInOrderOfUse) {
  // `notes` is declared before `color`, so `Note` comes first. The record asked about is not in
  // its own list, and each entry carries the same schema that a direct call gives.
  auto refs = referred<Doc>();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].name, "Note");
  EXPECT_EQ(refs[1].name, "Color");
  EXPECT_EQ(refs[0].schema, schema<Note>());
  EXPECT_TRUE(referred<Note>().empty());
}

TEST(RecordSchemaTest, RequiredSetByTheTableOverridesTheMemberType) {
  // `count` would be required as a plain number and `label` would not be as an optional; the table
  // reverses both. `label` keeps null among its types, since being required concerns the key and
  // not the value.
  auto s = schema<Shelf>();
  EXPECT_EQ(s, boost::json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string"},
      "count": {"type": "integer", "format": "int32", "minimum": 0},
      "label": {"type": ["string", "null"]},
      "note": {"oneOf": [{"$ref": "#/components/schemas/Note", "description": "Pinned."}, {"type": "null"}]},
      "spare": {"oneOf": [{"$ref": "#/components/schemas/Note"}, {"type": "null"}]}
    },
    "required": ["name", "label"]
  })")) << to_string(s);

  // An explicit null satisfies the required `label`, and the absent `count` keeps its initializer
  // of 7. The second read drops the `label` key and fails, so the override governs reading as well
  // as the schema.
  auto r = read<Shelf>(R"({"name":"a","label":null})");
  ASSERT_TRUE(r) << r.error().reason();
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->label, std::nullopt);
  auto missing = read<Shelf>(R"({"name":"a","count":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `label`");
}

// The optional field lists null among the `enum` values as well as in `type`. JSON Schema applies
// both keywords together, so a null missing from either one would rule out an empty `was`.
TEST(RecordSchemaTest, InlineEnumsListTheirValuesInPlace) {
  EXPECT_EQ(schema<Lamp>(), boost::json::parse(R"({
    "type": "object",
    "properties": {
      "shade": {"type": "string", "enum": ["light", "dark"], "description": "`light | dark`"},
      "was": {"type": ["string", "null"], "enum": ["light", "dark", null]}
    },
    "required": ["shade"]
  })"))
      << to_string(schema<Lamp>());
  EXPECT_TRUE(referred<Lamp>().empty());

  // Written and read as their texts all the same.
  EXPECT_EQ(to_string(Lamp{Shade::dark, Shade::light}), R"({"shade":"dark","was":"light"})");
  auto back = read<Lamp>(R"({"shade":"dark","was":null})");
  ASSERT_TRUE(back) << back.error().reason();
  EXPECT_EQ(back->shade, Shade::dark);
  EXPECT_EQ(back->was, std::nullopt);
  // Inlining changes only the schema: the member is still an enum, so an unknown word is an error
  // that lists the accepted ones.
  auto odd = read<Lamp>(R"({"shade":"dim"})");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unknown variant `dim`, expected one of `light`, `dark`");
}

TEST(RecordSchemaTest, TextFieldsOfAFixedSetListItsValues) {
  // `default` and `auto` are C++ keywords and cannot be enumerators, so the trailing underscore is
  // dropped in the text. The lookup goes by the text alone: `auto` is found, `auto_` is not.
  EXPECT_EQ(enum_names<Mood>(), (std::vector<std::string_view>{"default", "calm", "auto"}));
  EXPECT_EQ(enum_name(Mood::default_), "default");
  EXPECT_EQ(enum_from_name<Mood>("auto"), Mood::auto_);
  EXPECT_EQ(enum_from_name<Mood>("auto_"), std::nullopt);
  // A copy, because `at` returns a reference into the schema, which may be gone once this
  // statement ends.
  const auto props = schema<Diary>().at("properties");
  EXPECT_EQ(props.at("mood"), boost::json::parse(
                                  R"({"type": "string", "enum": ["default", "calm", "auto"], "description": "How it went."})"));
  EXPECT_EQ(props.at("was"), boost::json::parse(R"({"type": ["string", "null"], "enum": ["default", "calm", "auto", null]})"));
  // For a list or a map the set belongs to the element, so it is looked up under `items` and
  // `additionalProperties` and not beside the container's own type.
  EXPECT_EQ(props.at("days").at("items"), boost::json::parse(R"({"type": "string", "enum": ["default", "calm", "auto"]})"));
  EXPECT_EQ(props.at("by_name").at("additionalProperties"),
            boost::json::parse(R"({"type": "string", "enum": ["default", "calm", "auto"]})"));
  EXPECT_EQ(props.at("note"), boost::json::parse(R"({"type": "string"})"));
  // The field stays text: a word outside the set is read as it is.
  auto odd = read<Diary>(R"({"mood":"grim","was":null,"days":[],"by_name":{},"note":""})");
  // This is the difference from an enum member: `Lamp` refuses `dim`, while here the listed values
  // only document the field and any check on them is left to the code that uses it.
  ASSERT_TRUE(odd) << odd.error().reason();
  EXPECT_EQ(odd->mood, "grim");
}

TEST(RecordMetaTest, TableEntriesMustNameDescribedFields) {
  // An entry that matches nothing is collected here instead of being dropped silently, so a test
  // can catch a misspelt or renamed member. `Doc` passes although `template_` and its key differ,
  // as the member name is what counts.
  EXPECT_TRUE(record_meta<Doc>().unmatched.empty());
  ASSERT_EQ(record_meta<Mistyped>().unmatched.size(), 1u);
  EXPECT_EQ(record_meta<Mistyped>().unmatched[0], "b");
}

TEST(RecordMetaTest, FieldVisitSeesKeysAndFlags) {
  Doc d;
  std::vector<std::string> seen;
  // The second parameter is generic because the visitor is called with members of different types.
  // Each field is noted as its key, `!` if required and `?` if optional.
  for_each_field(d, [&](const FieldMeta& f, auto&) {
    seen.push_back(std::string(f.key) + (f.required ? "!" : "") + (f.optional ? "?" : ""));
  });
  // Being a container does not make a field optional: `notes` is required, while `tags` is not,
  // thanks to its table entry. `title?` and `color?` carry no `!`, since an optional member is not
  // required unless the table says so.
  EXPECT_EQ(seen, (std::vector<std::string>{"name!", "template!", "draft", "title?", "notes!", "tags", "input!",
                                            "at!", "color?", "port", "ratio"}));
}

// Two spaces per level, a space after each colon and no newline at the end, so a caller that
// writes a file has to add its own.
TEST(IndentedStyleTest, RecordsWriteIndented) {
  Pair p{"x", true};
  EXPECT_EQ(to_string(p, Style::Indented), "{\n  \"a\": \"x\",\n  \"b\": true\n}");
}

}  // namespace
}  // namespace kelvo::json::testing
