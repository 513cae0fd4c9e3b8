/*
 * Compares the JSON Schema built by repo_schema with the expected structure: the root and its
 * definitions first, then single properties, then the printed text. Key order needs its own check,
 * because comparing Boost.JSON values ignores it. The helpers walk the whole document recursively,
 * so what they check holds at every depth.
 */
#include "config/repo_schema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "json/writer.h"
#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

namespace bj = boost::json;

// Boost.JSON objects iterate in insertion order, so this returns the keys in the order in which
// they were put in, not a sorted copy.
std::vector<std::string> keys(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Throws on malformed JSON, so a slip in an expected text fails the test instead of comparing as a
// null value.
bj::value parsed(std::string_view text) { return bj::parse(text); }

// Every object of the document keeps its keys in ascending byte order.
void expect_sorted(const bj::value& v, const std::string& where) {
  // Values that are neither object nor array have no keys and end the recursion. `where` grows
  // with each step, for example `/properties/run`, so that a failure names the object at fault.
  if (const auto* o = v.if_object()) {
    auto k = keys(*o);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << where;
    for (const auto& kv : *o) expect_sorted(kv.value(), where + "/" + std::string(kv.key()));
  } else if (const auto* a = v.if_array()) {
    // Array elements are visited only for the objects inside them; their own order is free.
    // `required` lists and `type` pairs are therefore not checked.
    for (const auto& e : *a) expect_sorted(e, where + "[]");
  }
}

// Calls f on every object that has a `required` member, and counts them.
int count_required(const bj::value& v) {
  int n = 0;
  if (const auto* o = v.if_object()) {
    // Looks for the key alone, whatever its value, and goes on into the members, so nested objects
    // are counted as well.
    if (o->contains("required")) ++n;
    for (const auto& kv : *o) n += count_required(kv.value());
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) n += count_required(e);
  }
  return n;
}

TEST(RepoSchemaTest, RootAndDefinitions) {
  bj::value doc = repo_schema();
  // Asserted because as_object throws when the value is another kind.
  ASSERT_TRUE(doc.is_object());
  const bj::object& root = doc.as_object();
  expect_sorted(doc, "");
  EXPECT_EQ(keys(root), (std::vector<std::string>{"$defs", "$schema", "additionalProperties",
                                                   "description", "properties", "title", "type"}));
  EXPECT_EQ(root.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(root.at("title"), "kelvo.toml");
  EXPECT_EQ(root.at("type"), "object");
  EXPECT_EQ(root.at("additionalProperties"), false);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the parenthesis is not pinned.
  EXPECT_EQ(std::string(root.at("description").as_string()).rfind("Kelvo repository configuration (", 0),
            0u);
  EXPECT_EQ(keys(root.at("properties").as_object()),
            (std::vector<std::string>{"agents", "checks", "env", "ports", "project", "run", "setup",
                                      "team", "teardown"}));
  EXPECT_EQ(keys(root.at("$defs").as_object()),
            (std::vector<std::string>{"AgentConfig", "PortsSection", "ProjectSection", "RunService",
                                      "ScriptSection", "TeamMemberConfig", "TeamSection"}));
  for (const auto& kv : root.at("$defs").as_object()) {
    const bj::object& def = kv.value().as_object();
    // Closed records are what make a misspelt key invalid under the schema, in line with the root
    // above.
    EXPECT_EQ(def.at("additionalProperties"), false) << kv.key();
    EXPECT_EQ(def.at("type"), "object") << kv.key();
    // A section's description sits beside its `$ref` in the root properties, as the `setup` row
    // below shows, so the definitions themselves carry none.
    EXPECT_FALSE(def.contains("title") || def.contains("description")) << kv.key();
  }
}

TEST(RepoSchemaTest, PropertySchemas) {
  bj::value doc = repo_schema();
  // These are references into `doc`, which has to stay alive and unchanged until the end of the
  // test.
  const bj::object& props = doc.at("properties").as_object();
  const bj::object& defs = doc.at("$defs").as_object();
  struct Case {
    const char* where;
    // Also a reference, so the table holds no copies of the schema parts.
    const bj::value& got;
    const char* expected;
  };
  // The expected texts may list keys in any order and break lines between them, since they are
  // parsed before the comparison. In these raw strings `\n` and `\"` are JSON escapes and not C++
  // ones. The defaults of the sections are the values an empty section has: null for optionals and
  // `[]` for lists. The 16-bit count states a maximum of 65535, whereas the 64-bit `idle_seconds`
  // has a minimum only.
  const Case cases[] = {
      {"root setup", props.at("setup"),
       R"({"$ref":"#/$defs/ScriptSection","default":{"copy":[],"script":null,"shell":null,"symlink":[]},
           "description":"Runs once after a session's worktree is created."})"},
      {"root project", props.at("project"),
       R"({"$ref":"#/$defs/ProjectSection","default":{"base_branch":null,"branch_prefix":null,
           "default_agent":null,"name":null,"team":null}})"},
      {"root ports", props.at("ports"), R"({"$ref":"#/$defs/PortsSection","default":{"extra":null}})"},
      {"root team", props.at("team"),
       R"({"$ref":"#/$defs/TeamSection","default":{"members":[]},"description":"The project's team, shared through the repository. Each teammate's notes and history\nstay on each person's machine."})"},
      {"root run", props.at("run"),
       R"({"additionalProperties":{"$ref":"#/$defs/RunService"},"default":{},
           "description":"Dev servers / long-running processes, started on demand per session.","type":"object"})"},
      {"root env", props.at("env"),
       R"({"additionalProperties":{"type":"string"},"default":{},
           "description":"Extra environment for setup, run, teardown and agents. `$KELVO_*` variables are expanded.","type":"object"})"},
      {"extra", defs.at("PortsSection").at("properties").at("extra"),
       R"({"default":null,"description":"Extra ports per session beyond `KELVO_PORT` (exposed as `KELVO_PORT_1..N`, max 9).",
           "format":"uint16","maximum":65535,"minimum":0,"type":["integer","null"]})"},
      {"idle_seconds", defs.at("AgentConfig").at("properties").at("idle_seconds"),
       R"({"default":null,"description":"Generic adapter: seconds without output before the session counts as idle.",
           "format":"uint64","minimum":0,"type":["integer","null"]})"},
      {"shell", defs.at("ScriptSection").at("properties").at("shell"),
       R"({"default":null,"description":"Override the shell, e.g. `[\"bash\", \"-lc\"]`.","items":{"type":"string"},"type":["array","null"]})"},
      {"agent env", defs.at("AgentConfig").at("properties").at("env"),
       R"({"additionalProperties":{"type":"string"},"default":{},"type":"object"})"},
      {"members", defs.at("TeamSection").at("properties").at("members"),
       R"({"default":[],"description":"Teammates in order, the lead first.","items":{"$ref":"#/$defs/TeamMemberConfig"},"type":"array"})"},
      {"strengths", defs.at("TeamMemberConfig").at("properties").at("strengths"),
       R"({"description":"What they're good at and how they should work.","type":["string","null"]})"},
      {"member id", defs.at("TeamMemberConfig").at("properties").at("id"),
       R"({"default":"","description":"Stable id: lowercase letters, digits and dashes (e.g. `maya`).","type":"string"})"},
      {"RunService", defs.at("RunService"),
       R"({"additionalProperties":false,"properties":{
           "cmd":{"description":"Command line (shell), e.g. `pnpm dev --port $KELVO_PORT`.","type":"string"},
           "cwd":{"default":null,"description":"Working directory relative to the worktree root.","type":["string","null"]},
           "env":{"additionalProperties":{"type":"string"},"default":{},"type":"object"},
           "url":{"default":null,"description":"URL to open, e.g. `http://localhost:$KELVO_PORT`.","type":["string","null"]}},
           "required":["cmd"],"type":"object"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, parsed(c.expected)) << c.where << ": " << c.got;

  // The only `required` list is the service's; team members publish no
  // default for their optional keys.
  EXPECT_EQ(count_required(doc), 1);
  for (const char* key : {"agent", "model", "photo", "strengths"}) {
    // The type of these keys still allows null, as the `strengths` row shows; only the default is
    // left out. `id` differs in having an empty string as its default.
    EXPECT_FALSE(defs.at("TeamMemberConfig").at("properties").at(key).as_object().contains("default"));
  }
  // The four maps and the inner env maps take values of one schema; records
  // are closed.
  for (const char* key : {"agents", "checks", "env", "run"}) {
    // A map has a schema for its values here, where a record has `false`. Checking for an object
    // tells the two apart.
    EXPECT_TRUE(props.at(key).as_object().at("additionalProperties").is_object()) << key;
  }
}

TEST(RepoSchemaTest, PrintsTheSameTextTwice) {
  std::string a, b;
  // The schema is built anew for each Writer, so the comparison covers both building and printing.
  // An order that changed between calls would show up here.
  json::Writer(a, json::Style::Indented).value(repo_schema());
  json::Writer(b, json::Style::Indented).value(repo_schema());
  EXPECT_EQ(a, b);
  // Pins the indented layout: two spaces before a root key, one space after the colon, and a line
  // feed after the opening brace.
  EXPECT_NE(a.find("\n  \"$defs\": {\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::config
