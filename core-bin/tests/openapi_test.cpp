// The API document as `kelvo-core openapi` prints it: one golden copy
// compared byte for byte (run with KELVO_UPDATE_GOLDEN=1 to rewrite it
// after a deliberate change, and review the difference), the invariants a
// change must keep, and the printing itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core-bin/tests/core_process.h"
#include "testing/support/temp_dir.h"

namespace kelvo::corebin {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;

// A command that could not be run fails the test here and yields an empty Output. The exit status
// is left to the callers, some of which run programs whose status is not what they judge by.
process::Output finish(process::Command c) {
  auto out = process::run_sync(std::move(c));
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : process::Output{};
}

// The program is run once for the whole test process and its text kept; callers get a copy. The
// exit status and standard error are dropped, so a run that printed nothing shows up when
// document() fails to parse the empty text.
std::string printed_document() {
  static const std::string text = finish(testing::core_command({"openapi"})).out;
  return text;
}

// Parsed at the first call and kept until the process ends, so tests may hold references and
// pointers into it. If the parser throws, nothing is stored and the next caller meets the same
// failure instead of half a document.
const boost::json::value& document() {
  static const boost::json::value doc = boost::json::parse(printed_document());
  return doc;
}

// The keys come in the order in which the document has them, because Boost.JSON objects keep the
// order of insertion. The checks of order below depend on that.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Every operation with its method and path.
struct Op {
  std::string path;
  std::string method;
  // Points into the value that document() keeps; it is not owned and stays valid as long as that
  // value is not changed.
  const boost::json::object* body;
};

// Each member of a path item is taken for an operation. The standard also allows members such as
// shared "parameters" there; if the document began to use them, they would have to be skipped
// here.
std::vector<Op> operations() {
  std::vector<Op> out;
  for (const auto& [path, item] : document().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) out.push_back({path, method, &op.as_object()});
  }
  return out;
}

// References are gathered but not followed, so schemas that refer to themselves do not loop. The
// check for a string leaves out a property that merely has the name "$ref", whose value would be a
// schema. The set keeps each target once, however often it is used.
void collect_refs(const boost::json::value& v, std::set<std::string>& refs) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, x] : *o) {
      if (k == "$ref" && x.is_string()) refs.insert(std::string(x.as_string()));
      collect_refs(x, refs);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& x : *a) collect_refs(x, refs);
  }
}

TEST(OpenApiCommand, PrintsTheGoldenDocumentTheSameEveryTimeTouchingNothing) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = tmp / "data";
  fs::create_directories(home);
  // Both runs get the same two directories: a home that exists and has to stay empty, and a data
  // directory that does not exist and must not be made. Printing the document therefore may not
  // start up the core's storage.
  auto first = finish(testing::core_command({"openapi"}, {{"HOME", home.string()}, {"KELVO_DATA_DIR", data.string()}}));
  auto second = finish(testing::core_command({"openapi"}, {{"HOME", home.string()}, {"KELVO_DATA_DIR", data.string()}}));
  EXPECT_EQ(first.status.code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, second.out);
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(data));
  // This has to stop the test: back() on an empty string is undefined, and an empty document would
  // go on to overwrite the golden file when that is being rewritten.
  ASSERT_FALSE(first.out.empty());
  EXPECT_EQ(first.out.back(), '\n');

  const std::string path = std::string(KELVO_SOURCE_DIR) + "/core-bin/tests/golden/openapi.json";
  // It is enough that the variable is set, whatever its value. The stream is a temporary, closed
  // at the end of this statement, so the read below finds the whole new text and then compares it
  // with itself.
  if (std::getenv("KELVO_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << first.out;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  // The comparison is made inside EXPECT_TRUE so that a difference prints the path and not two
  // whole documents.
  EXPECT_TRUE(first.out == golden.str()) << "the document differs from " << path;

  // A standard two-space printer that keeps non-ASCII text reprints it as it is.
  process::Command reprint;
  // Python keeps the order of the keys it reads, so the text comes back the same unless
  // indentation, escaping or number format differ. A key that occurs twice in one object would
  // also show, since reading keeps one of the two.
  reprint.program = "python3";
  // The bytes are decoded and encoded by hand on the binary streams, so the locale of the machine
  // has no say in the result.
  reprint.args = {"-c",
                  "import json,sys\n"
                  "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                  "sys.stdout.buffer.write((json.dumps(d,indent=2,ensure_ascii=False)+'\\n').encode('utf-8'))\n"};
  reprint.stdin_mode = process::Stdin::piped;
  reprint.input = first.out;
  auto again = finish(reprint);
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_TRUE(again.out == first.out) << "a standard printer writes the document differently";
}

TEST(OpenApiCommand, WriteFailuresExitOneWithTheirMessage) {
  // Writes to /dev/full fail as on a full disk. The other form pipes into a subshell that closes
  // its standard input and ends, so the writer meets a pipe without a reader.
  for (const char* redirect : {"> /dev/full", "| (exec 0<&-)"}) {
    process::Command c;
    c.program = "/bin/sh";
    // The argument after the script becomes $0, and in quotes it is one word even if the path has
    // spaces. The status is echoed to standard error because that is where the program's own
    // message goes, so both are found in out.err.
    c.args = {"-c", std::string("\"$0\" openapi ") + redirect + "; echo \"rc=$?\" >&2", KELVO_CORE_BIN};
    auto out = finish(c);
    if (std::string(redirect).starts_with(">")) {
      EXPECT_NE(out.err.find("Error: cannot write the document to standard output"), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("rc=1"), std::string::npos) << out.err;
    } else {
      // Through a closed pipe the shell reports the reader's status; the
      // message shows the writer failed without being killed by SIGPIPE.
      EXPECT_NE(out.err.find("Error: cannot write the document to standard output"), std::string::npos) << out.err;
    }
  }
}

TEST(OpenApiCommand, RootInfoAndSecuritySchemes) {
  const auto& doc = document();
  // Compared as a list, so the order of the members counts as well as their names.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  // serialize() writes no spaces and keeps the order of the keys, so one comparison covers values
  // and order. The version is part of this text, so a new one has to be entered here as well as in
  // the golden file.
  EXPECT_EQ(boost::json::serialize(doc.at("info")),
            R"({"title":"Kelvo Core API","description":"Local/remote API of a Kelvo core. Everything the UI does goes through it.",)"
            R"("license":{"name":"Proprietary","identifier":"LicenseRef-Proprietary"},"version":"0.2.4"})");
  EXPECT_EQ(keys(doc.at("components")), (std::vector<std::string>{"schemas", "securitySchemes"}));
  EXPECT_EQ(boost::json::serialize(doc.at("components").at("securitySchemes")),
            R"({"bearer":{"type":"http","scheme":"bearer"},"cookie":{"type":"apiKey","in":"cookie","name":"kelvo_session"}})");
}

TEST(OpenApiCommand, PathsOperationsTagsAndSlots) {
  const auto paths = keys(document().at("paths"));
  EXPECT_EQ(paths.size(), 75u);
  // The order is by bytes, which the four comparisons below spell out for the cases that are easy
  // to get wrong.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const auto& p : paths) {
    EXPECT_TRUE(p.starts_with("/api/v1/")) << p;
    EXPECT_EQ(p.find("/ws/"), std::string::npos) << p;
  }
  auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  // A letter sorts before "{", so fixed names come ahead of a parameter in the same place. "-"
  // sorts before "/", so "board-link" stands between "board" and what lies below "board/",
  // although it is not part of that subtree.
  EXPECT_LT(at("/api/v1/projects/suggestions"), at("/api/v1/projects/{id}"));
  EXPECT_LT(at("/api/v1/projects/workspace"), at("/api/v1/projects/{id}"));
  EXPECT_LT(at("/api/v1/projects/{id}/board"), at("/api/v1/projects/{id}/board-link"));
  EXPECT_LT(at("/api/v1/projects/{id}/board-link"), at("/api/v1/projects/{id}/board/auto"));

  // Methods follow this list and not the alphabet: a path with "put" and "post" has to give the
  // positions 1 and 2, where alphabetical order would give 2 and 1.
  const std::vector<std::string> slots = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  for (const auto& p : paths) {
    auto methods = keys(document().at("paths").at(p));
    std::vector<std::size_t> order;
    for (const auto& m : methods) order.push_back(std::find(slots.begin(), slots.end(), m) - slots.begin());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << p;
  }
  // Positions 3 and 6 in the list above; here it is also checked that the path has no other
  // method.
  EXPECT_EQ(keys(document().at("paths").at("/api/v1/cards/{id}")), (std::vector<std::string>{"delete", "patch"}));

  const auto ops = operations();
  // There are more operations than paths because a path may carry several methods. The totals
  // further down all have to add up to this number.
  EXPECT_EQ(ops.size(), 89u);
  std::set<std::string> ids;
  std::map<std::string, int> tags;
  int without_summary = 0, required_bodies = 0;
  std::set<std::string> optional_bodies;
  std::map<std::string, int> security_forms;
  // The status codes that the document may use, each with the exact text of its description. A new
  // code has to be entered here first.
  const std::map<std::string, std::string> reasons = {
      {"200", "OK"},          {"202", "Accepted"},     {"204", "No Content"},
      {"400", "Bad Request"}, {"401", "Unauthorized"}, {"403", "Forbidden"},
      {"404", "Not Found"},   {"409", "Conflict"},     {"413", "Content Too Large"},
      {"415", "Unsupported Media Type"}, {"422", "Unprocessable Content"}, {"500", "Internal Server Error"},
      {"502", "Bad Gateway"}, {"503", "Service Unavailable"}, {"507", "Insufficient Storage"}};
  // Compared as parsed values below, so neither spacing nor the order of keys matters for these
  // two.
  const boost::json::value problem = boost::json::parse(R"({"schema":{"$ref":"#/components/schemas/Problem"}})");
  const boost::json::value text = boost::json::parse(R"({"schema":{"type":"string"}})");
  for (const auto& op : ops) {
    ids.insert(std::string(op.body->at("operationId").as_string()));
    // A missing or second tag ends the test, because the counts per tag add up to the number of
    // operations only with one tag each.
    ASSERT_EQ(op.body->at("tags").as_array().size(), 1u);
    ++tags[std::string(op.body->at("tags").at(0).as_string())];
    // The bool adds 0 or 1.
    without_summary += !op.body->contains("summary");
    EXPECT_FALSE(op.body->contains("description"));
    if (const auto* body = op.body->if_contains("requestBody")) {
      // "required" has to be written out in both cases: at() throws when it is missing, although
      // the standard would then take it as false.
      if (body->at("required") == true) {
        ++required_bodies;
      } else {
        optional_bodies.insert(std::string(op.body->at("operationId").as_string()));
      }
    }
    const auto& responses = op.body->at("responses").as_object();
    for (const auto& [code, response] : responses) {
      // Ends the test before the lookup in the next line, which would throw for an unknown code
      // without saying where.
      ASSERT_TRUE(reasons.contains(code)) << op.path << " " << code;
      EXPECT_EQ(response.at("description").as_string(), reasons.at(code)) << op.path << " " << code;
      // Every refusal is sent as a problem document by the core, or as
      // plain text by the reading of an input, and says which.
      if (!code.starts_with("2")) {
        ASSERT_TRUE(response.as_object().contains("content")) << op.path << " " << code;
        // One response may list both media types, so each entry is held to the schema of its own
        // type.
        for (const auto& [media_type, schema] : response.at("content").as_object()) {
          if (media_type == "application/problem+json") {
            EXPECT_EQ(schema, problem) << op.path << " " << code;
          } else {
            EXPECT_EQ(media_type, "text/plain") << op.path << " " << code;
            EXPECT_EQ(schema, text) << op.path << " " << code;
          }
        }
      }
    }
    // The host and origin check refuses any operation; the principal check
    // every one but the public probe.
    EXPECT_TRUE(responses.contains("403")) << op.path;
    // Checked in both directions: an operation that asks for credentials lists 401, and one that
    // asks for none does not.
    EXPECT_EQ(responses.contains("401"), op.body->contains("security")) << op.path;
    const auto* security = op.body->if_contains("security");
    // The serialized list is the key, so the order of the alternatives counts. An operation
    // without the member is counted under "none".
    ++security_forms[security ? boost::json::serialize(*security) : "none"];
  }
  // Equal to the number of operations, so no two share an id, which client generators need for
  // their method names.
  EXPECT_EQ(ids.size(), 89u);
  // 28 + 20 + 14 + 10 + 9 + 3 + 2 + 2 + 1 = 89. A new operation changes its tag's count here and
  // the totals above.
  EXPECT_EQ(tags, (std::map<std::string, int>{{"sessions", 28}, {"board", 20}, {"projects", 14}, {"teams", 10},
                                              {"auth", 9}, {"system", 3}, {"settings", 2}, {"uploads", 2},
                                              {"agents", 1}}));
  // The linter test expects the same number of operation-summary warnings, so the two have to
  // change together.
  EXPECT_EQ(without_summary, 14);
  // With the four optional bodies listed next, 37 of the 89 operations take a body.
  EXPECT_EQ(required_bodies, 33);
  // The handlers that read their body only when a Content-Type comes.
  EXPECT_EQ(optional_bodies, (std::set<std::string>{"archive", "archive_team", "create_pr", "login_browser"}));
  // The entries of a security list are alternatives, so 86 operations accept either the bearer
  // token or the cookie, and two the token alone. With the one public operation that makes 89.
  EXPECT_EQ(security_forms, (std::map<std::string, int>{{R"([{"bearer":[]},{"cookie":[]}])", 86},
                                                        {R"([{"bearer":[]}])", 2},
                                                        {"none", 1}}));
}

TEST(OpenApiCommand, ComponentsAreTheRecordsAndEveryReferenceResolves) {
  const auto names = keys(document().at("components").at("schemas"));
  // Sorted by bytes, so capitals come before small letters: "PrStatus" stands before "Problem",
  // and "OrgTeams" before "Orgs". A new record goes in at that place.
  const std::vector<std::string> expected = {
      "AccountUser", "AddMember", "AgentInfo", "ApproveConfig", "ArchiveRequest", "AttentionKind", "AuthStatus",
      "Board", "BoardLink", "BoardMapping", "BrowserLogin", "BrowserLoginRequest", "Card", "CardAssist",
      "CardComment", "ChangedFile", "ChatBody", "ChatItem", "Checkpoint", "CommitRequest", "CommitResult",
      "ConfigChange", "ConfigDiagnostic", "ConfigProposal", "ConfigSuggestion", "ConfigTrust", "CreateCard",
      "CreatePr", "CreateSession", "CreateTeam", "CreateTeammate", "CreateWorkspace", "DeviceLogin",
      "DiscoverBoards", "Event", "EventEnvelope", "ExternalBoard", "FileDiff", "Health", "HostKind", "LeadChat",
      "McpRunner", "McpServer", "OneTimeCode", "OpenRequest", "OpenResult", "Org", "OrgTeam", "OrgTeams", "Orgs",
      "PermissionAnswer", "PickedFolder", "PostComment", "PrCheck", "PrStatus", "Problem", "ProcessInfo", "Project",
      "ProposeConfig", "PushResult", "RegisterProject", "RenameSession", "RepoSuggestion", "ReviewComment",
      "RoleTemplate", "SaveConfig", "SaveTeam", "SendComments", "ServiceInfo", "Session", "SessionInput",
      "SessionStatus", "SetAutoPickup", "SetBoardLink", "SetModel", "SetPermissionMode", "Settings", "ShareOrgTeam",
      "StartLeadChat", "SuggestedTeam", "Team", "TeamMember", "TeamMemberSpec", "TeamMessage", "TeamPost",
      "TeamTask", "TeamTemplate", "TeamTemplates", "Teammate", "TerminalOpened", "TrustAgent", "TrustScript",
      "TrustService", "UpdateCard", "UpdateProject", "UpdateTeammate", "Upload", "VersionInfo"};
  EXPECT_EQ(names, expected);
  std::set<std::string> refs;
  collect_refs(document(), refs);
  // The opposite, a component to which nothing refers, is not an error here; the linter test deals
  // with that.
  for (const auto& r : refs) {
    ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
    // The prefix "#/components/schemas/" is 21 characters long, so what is left is the bare name.
    // The binary search needs names in sorted order, which the comparison with the expected list
    // has checked.
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), r.substr(21))) << r;
  }
}

TEST(OpenApiCommand, OperationsOfSpecialForm) {
  const auto& paths = document().at("paths");
  // The lambda returns a copy of the operation, so whatever is taken out of it has to be used
  // within the same statement.
  auto op = [&](const char* path, const char* method) { return paths.at(path).at(method); };
  EXPECT_EQ(keys(op("/api/v1/sessions", "post")),
            (std::vector<std::string>{"tags", "summary", "operationId", "requestBody", "responses", "security"}));
  // The summary is the whole text with its line break and backquotes, not just the first line.
  EXPECT_EQ(op("/api/v1/sessions", "post").at("summary"),
            "Create a session: worktree + branch, setup script, then the agent. Returns immediately\nwith status "
            "`setting_up`; progress arrives as `session_updated` events.");
  // This is the one operation counted under "none" above.
  EXPECT_FALSE(op("/api/v1/health", "get").as_object().contains("security"));
  // A successful answer may be null instead of a checkpoint. A reference cannot carry that itself,
  // so it is put beside a null type in a oneOf.
  EXPECT_EQ(boost::json::serialize(op("/api/v1/sessions/{id}/checkpoints", "post").at("responses").at("200")),
            R"({"description":"OK","content":{"application/json":{"schema":{"oneOf":[)"
            R"({"$ref":"#/components/schemas/Checkpoint"},{"type":"null"}]}}}})");
  // Parameters stand in the order of the path, which makes "seq" the second one.
  EXPECT_EQ(boost::json::serialize(op("/api/v1/sessions/{id}/checkpoints/{seq}/restore", "post").at("parameters").at(1)),
            R"({"name":"seq","in":"path","required":true,"schema":{"type":"integer","format":"int64"}})");
  EXPECT_EQ(boost::json::serialize(op("/api/v1/uploads", "post").at("requestBody")),
            R"({"content":{"*/*":{"schema":{"type":"string","format":"binary"}}},"required":true})");
  const std::string problem = R"({"schema":{"$ref":"#/components/schemas/Problem"}})";
  // The 400 is plain text alone here, since it comes from reading the input; the refusals by the
  // core itself are problem documents.
  EXPECT_EQ(boost::json::serialize(op("/api/v1/uploads/{id}/{name}", "get").at("responses")),
            R"({"200":{"description":"OK","content":{"*/*":{"schema":{"type":"string","format":"binary"}}}},)"
            R"("400":{"description":"Bad Request","content":{"text/plain":{"schema":{"type":"string"}}}},)"
            R"("401":{"description":"Unauthorized","content":{"application/problem+json":)" + problem + R"(}},)"
            R"("403":{"description":"Forbidden","content":{"application/problem+json":)" + problem + R"(}},)"
            R"("404":{"description":"Not Found","content":{"application/problem+json":)" + problem + R"(}}})");
  // A body that may be left out still names its schema.
  EXPECT_EQ(boost::json::serialize(op("/api/v1/sessions/{id}/archive", "post").at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ArchiveRequest"}}},)"
            R"("required":false})");
  // A bare acceptance has no content at all, not an empty JSON body.
  EXPECT_EQ(boost::json::serialize(op("/api/v1/system/shutdown", "post").at("responses")),
            R"({"202":{"description":"Accepted"},)"
            R"("401":{"description":"Unauthorized","content":{"application/problem+json":)" + problem + R"(}},)"
            R"("403":{"description":"Forbidden","content":{"application/problem+json":)" + problem + R"(}}})");
  // Its one refusal of its own is the caller's mistake, not a conflict.
  EXPECT_EQ(keys(op("/api/v1/teammates/{id}", "delete").at("responses")),
            (std::vector<std::string>{"204", "400", "401", "403", "404", "500", "503", "507"}));
  // A JSON body's reader and the handler both answer 400, in their own
  // media types.
  EXPECT_EQ(keys(op("/api/v1/sessions", "post").at("responses").at("400").at("content")),
            (std::vector<std::string>{"application/problem+json", "text/plain"}));
}

// Fields whose values are a fixed set list it, so that a client can check
// them before the core refuses them (request bodies) and knows every value
// it may meet (answers); the lists come from the declared enumerations.
TEST(OpenApiCommand, FieldsOfAFixedSetListTheirValues) {
  const auto& schemas = document().at("components").at("schemas");
  // A null in values means that the field uses one of the two long lists below, with or without a
  // null at its end as the field's own type demands.
  struct Case {
    const char* component;
    const char* field;
    const char* values;  // the `enum` list as JSON
  };
  // The closing bracket is left off these two on purpose: it is added in the loop, after a null
  // where the field is optional.
  const std::string modes = R"(["default","acceptEdits","plan","bypassPermissions")";
  const std::string statuses = R"(["backlog","ready","active","review","done")";
  const std::vector<Case> cases = {
      {"Session", "mode", R"(["terminal","chat"])"},
      {"Session", "setup_status", R"(["pending","running","done","failed",null])"},
      {"Session", "permission_mode", nullptr},
      {"Session", "effort", R"(["low","medium","high","xhigh","max",null])"},
      {"Session", "kind", R"(["solo","lead","card","team"])"},
      {"ProcessInfo", "status", R"(["running","exited"])"},
      {"ServiceInfo", "status", R"(["stopped","running","exited"])"},
      {"CreateSession", "mode", R"(["terminal","chat",null])"},
      {"CreateSession", "permission_mode", nullptr},
      {"SetPermissionMode", "mode", nullptr},
      {"Settings", "permission_mode", nullptr},
      {"Settings", "editor", R"(["auto","cursor","code","zed","windsurf","idea"])"},
      {"RoleTemplate", "permission_mode", nullptr},
      {"Card", "status", nullptr},
      // A new card goes to backlog or ready only.
      {"CreateCard", "status", R"(["backlog","ready",null])"},
      {"UpdateCard", "status", nullptr},
      {"CardComment", "kind", R"(["comment","memory"])"},
      {"CardAssist", "action", R"(["grill","refine","split"])"},
      {"Teammate", "state", R"(["free","working","needs_you"])"},
      {"PermissionAnswer", "decision", R"(["allow","always","deny"])"},
      {"TeamTask", "status", R"(["queued","active","done"])"},
      {"TeamMessage", "kind", R"(["goal","task","report","join","note","reply"])"},
      {"TeamTemplate", "category", R"(["software","marketing","sales","research"])"},
      {"ConfigChange", "change", R"(["added","changed","removed"])"},
      {"ConfigTrust", "status", R"(["none","trusted","needs_approval"])"},
      {"Project", "trust", R"(["none","trusted","needs_approval"])"},
      {"OpenRequest", "target", R"(["editor","folder"])"},
      {"ConfigDiagnostic", "severity", R"(["error","warning"])"},
      {"PrStatus", "checks_summary", R"(["passing","failing","pending","none"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + "." + c.field);
    // A component or field that is not there makes at() throw, which ends the test; the trace
    // above names the case.
    const auto& field = schemas.at(c.component).at("properties").at(c.field).as_object();
    ASSERT_TRUE(field.contains("enum"));
    std::string expected;
    if (c.values) {
      expected = c.values;
    } else {
      // An optional field has a list of types, such as string and null, and then null has to be
      // among its values too, or a client that checks the list would reject it.
      const bool optional = field.at("type").is_array();
      // A field called "status" gets the card statuses and one of another name the permission
      // modes, so values may be left null just for fields of these two kinds. An optional mode,
      // for instance, ends in "bypassPermissions",null].
      expected = (std::string(c.field) == "status" ? statuses : modes) + (optional ? ",null]" : "]");
    }
    // Both sides are parsed, so spacing is ignored, but the order of the values counts.
    EXPECT_EQ(field.at("enum"), boost::json::parse(expected));
  }
  // Inside the chat items too.
  int listed = 0;
  // The kinds are the alternatives of a oneOf, so the two fields are looked for in each of them.
  // The decision may be null here, while the request that answers a permission question has to
  // give one.
  for (const auto& kind : schemas.at("ChatBody").at("oneOf").as_array()) {
    const auto& props = kind.at("properties").as_object();
    if (const auto* decision = props.if_contains("decision")) {
      EXPECT_EQ(decision->at("enum"), boost::json::parse(R"(["allow","always","deny",null])"));
      ++listed;
    }
    if (const auto* level = props.if_contains("level")) {
      EXPECT_EQ(level->at("enum"), boost::json::parse(R"(["info","error"])"));
      ++listed;
    }
  }
  // Without this count the loop would also pass if neither field were found.
  EXPECT_EQ(listed, 2);
}

// The JSON pointer of a lint finding, split into its unescaped tokens.
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  // "#/paths/~1api~1v1~1health/get" gives "paths", "/api/v1/health" and "get". The slashes inside
  // a path are escaped as "~1", which is why splitting comes first and unescaping second.
  std::vector<std::string> out;
  if (pointer.starts_with("#")) pointer.remove_prefix(1);
  while (pointer.starts_with("/")) {
    pointer.remove_prefix(1);
    // The last token has no slash after it; find() then gives npos, and the minimum turns that
    // into the length of the rest.
    const auto end = std::min(pointer.find('/'), pointer.size());
    std::string token(pointer.substr(0, end));
    // The step past the character just written keeps it from being read again: "~01" becomes "~1"
    // and stays so, where a second look would turn it into a slash.
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
      token.replace(i, 2, token.compare(i, 2, "~1") == 0 ? "/" : "~");
    }
    out.push_back(std::move(token));
    pointer.remove_prefix(end);
  }
  return out;
}

// The linter's stock rules, with only those lowered to warnings that the
// document's own choices trip, each for its reason; no error may remain,
// and each warning must be one of those choices.
constexpr const char* kLintConfig =
    "extends:\n"
    "  - recommended\n"
    "rules:\n"
    "  # Operations whose handler has no doc text carry no summary: none is made up.\n"
    "  operation-summary: warn\n"
    "  # The liveness probe is public on purpose.\n"
    "  security-defined: warn\n"
    "  # The core listens on whatever port it is started with: there is no fixed server to name.\n"
    "  no-empty-servers: warn\n"

    "  # EventEnvelope is what the event WebSocket sends, which no operation describes.\n"
    "  no-unused-components: warn\n";

// An npm tool that scripts/install-deps puts into the checkout.
fs::path npm_tool(const std::string& relative) {
  // The argument has to be a relative path: joined with an absolute one, the checkout's part would
  // be dropped. Whether the tool is there is for the callers to check, which they do before
  // running node.
  return fs::path(KELVO_SOURCE_DIR) / ".deps/node/node_modules" / relative;
}

TEST(OpenApiCommand, ValidatesWithOnlyTheWarningsItsFormsCause) {
  const fs::path cli = npm_tool("@redocly/cli/bin/cli.js");
  ASSERT_TRUE(fs::exists(cli)) << "the OpenAPI linter is missing: run scripts/install-deps";
  TempDir tmp;
  {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the linter starts.
    std::ofstream(tmp / "openapi.json", std::ios::binary) << printed_document();
    std::ofstream(tmp / "redocly.yaml") << kLintConfig;
  }
  process::Command c;
  c.program = "node";
  // The limit on problems is set far above what can be expected, because the exact counts below
  // would be wrong if the report were cut short.
  c.args = {cli.string(), "lint", (tmp / "openapi.json").string(), "--config", (tmp / "redocly.yaml").string(),
            "--format", "json", "--max-problems", "100000"};
  // Offline and quiet: no usage reports, no update checks.
  c.env = {{"REDOCLY_TELEMETRY", "off"},
           {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"},
           {"REDOCLY_SUPPRESS_NOTIFICATIONS", "true"}};
  c.timeout = std::chrono::minutes(2);
  // The exit status is not looked at; the verdict comes from the findings in the report.
  auto out = finish(c);
  boost::system::error_code ec;
  // With an error code instead of an exception, a linter that failed to start properly is reported
  // together with what it printed.
  auto report = boost::json::parse(out.out, ec);
  ASSERT_FALSE(ec) << out.out << out.err;

  std::map<std::string, int> counts;
  for (const auto& problem : report.at("problems").as_array()) {
    const std::string rule(problem.at("ruleId").as_string());
    const std::string severity(problem.at("severity").as_string());
    const std::string where(problem.at("location").at(0).at("pointer").as_string());
    const auto at = pointer_tokens(where);
    EXPECT_NE(severity, "error") << rule << " at " << where << ": " << problem.at("message");
    ++counts[rule];
    // The first three tokens are "paths", the path and the method; further ones, which point
    // inside the operation, are ignored. A finding elsewhere in the document gives null.
    auto operation = [&]() -> const boost::json::object* {
      if (at.size() < 3 || at[0] != "paths") return nullptr;
      return document().at("paths").at(at[1]).at(at[2]).if_object();
    };
    if (rule == "operation-summary") {
      // Ends the test on a finding outside an operation, which the next line would otherwise
      // dereference as null.
      ASSERT_NE(operation(), nullptr) << where;
      // The warning is accepted only where the summary is really missing, not where the linter
      // objects to one that is there.
      EXPECT_FALSE(operation()->contains("summary")) << where;
    } else if (rule == "security-defined") {
      // The finding may point at the path itself or at something below it, so two tokens are
      // enough.
      EXPECT_TRUE(at.size() >= 2 && at[1] == "/api/v1/health") << where;
    } else if (rule == "no-unused-components") {
      // Compared with the pointer as reported, since no part of it is escaped.
      EXPECT_EQ(where, "#/components/schemas/EventEnvelope");
    } else if (rule != "no-empty-servers") {
      ADD_FAILURE() << "unexpected finding " << rule << " at " << where << ": " << problem.at("message");
    }
  }
  // Each of the four rules has to turn up exactly this often, so a warning that goes away is
  // noticed as much as a new one. The 14 are the operations without a summary and the last 1 is
  // the public probe, both counted in the test of the operations.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"no-empty-servers", 1},
                                                {"no-unused-components", 1},
                                                {"operation-summary", 14},
                                                {"security-defined", 1}}));
}

// A validator that client generators build on: the whole document against
// the OpenAPI 3.1 schema, every reference resolved.
TEST(OpenApiCommand, PassesASchemaValidator) {
  // This is the package's directory, not a script: require() accepts the path and finds the entry
  // point through the package's own description.
  const fs::path parser = npm_tool("@apidevtools/swagger-parser");
  ASSERT_TRUE(fs::exists(parser)) << "the OpenAPI validator is missing: run scripts/install-deps";
  TempDir tmp;
  std::ofstream(tmp / "openapi.json", std::ios::binary) << printed_document();
  process::Command c;
  c.program = "node";
  // With -e there is no script file in argv, so the first argument after the code is argv[1], the
  // package, and the document is argv[2].
  c.args = {"-e",
            "require(process.argv[1]).validate(process.argv[2]).then(\n"
            "  () => console.log('valid'),\n"
            "  (e) => { console.log(e.message); process.exitCode = 1; });\n",
            parser.string(), (tmp / "openapi.json").string()};
  c.timeout = std::chrono::minutes(2);
  auto out = finish(c);
  EXPECT_EQ(out.status.code, 0) << out.err;
  // The validator's message goes to standard output as well, so a failed comparison here shows
  // what is wrong with the document.
  EXPECT_EQ(out.out, "valid\n");
}

}  // namespace
}  // namespace kelvo::corebin
