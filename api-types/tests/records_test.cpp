// Checks that hold for every declared record, and the schemas of the
// records that have no golden file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api-types/account.h"
#include "api-types/board.h"
#include "api-types/board_link.h"
#include "api-types/chat.h"
#include "api-types/config_diagnostic.h"
#include "api-types/config_edit.h"
#include "api-types/event.h"
#include "api-types/git.h"
#include "api-types/project.h"
#include "api-types/session.h"
#include "api-types/onboarding.h"
#include "api-types/settings.h"
#include "api-types/system.h"
#include "api-types/team.h"
#include "api-types/teammate.h"
#include "api-types/trust.h"
#include "json/codec.h"

namespace kelvo::types {
namespace {

// An empty tag that carries a pack of types and no data. Passing a `List<...>` value lets a
// function template deduce the pack, so one name, `AllRecords`, can stand for the whole set. A
// type left out of `AllRecords` is not visited by the table check below, so a newly declared
// record has to be added there as well.
template <class... T>
struct List {};

using AllRecords =
    List<Session, ProcessInfo, ServiceInfo, CreateSession, SessionInput, RenameSession, ArchiveRequest, TerminalOpened,
         Project, RegisterProject, UpdateProject, CreateWorkspace, PickedFolder, ConfigDiagnostic, UserBody, TextBody,
         ThinkingBody, ToolBody, PermissionBody, TurnEndBody, NoticeBody, PermissionAnswer, SetPermissionMode, SetModel,
         Settings, Checkpoint, CommitRequest, CommitResult, PushResult, CreatePr, PrStatus, PrCheck, ReviewComment,
         SendComments, Health, VersionInfo, AgentInfo, Upload, Problem, Team, TeamMember, TeamTask, TeamMessage,
         HelloEvent, ResyncEvent, AuthChangedEvent, ProjectsChangedEvent, SettingsChangedEvent, TeamUpdatedEvent,
         BoardUpdatedEvent, TeamMessageEvent, SessionUpdatedEvent, SessionAttentionEvent, ChatItemEvent, LogEvent,
         ConfigTrust, TrustScript, TrustService, TrustAgent, ConfigChange, ApproveConfig, AuthStatus, AccountUser,
         BrowserLoginRequest, BrowserLogin, DeviceLogin, OneTimeCode, Orgs, Org, OrgTeams, OrgTeam, ShareOrgTeam, Board,
         Card, CardComment, LeadChat, CreateCard, UpdateCard, PostComment, CardAssist, SetAutoPickup, StartLeadChat,
         Teammate, TeamMemberSpec, SaveTeam, CreateTeammate, UpdateTeammate, TeamTemplates, RoleTemplate, TeamTemplate,
         SuggestedTeam, CreateTeam, AddMember, TeamPost, BoardLink, BoardMapping, SetBoardLink, DiscoverBoards,
         ExternalBoard, McpServer, SaveConfig, ProposeConfig, ConfigProposal,
         ConfigSuggestion, RepoSuggestion, OpenRequest, OpenResult>;

// The parameter is unnamed because only its type matters: the compiler deduces `T...` from it, and
// the comma fold then calls `json::record_meta<T>()` and the check once per type, from left to
// right. Each listed type must therefore have record metadata, or this template does not compile.
// An empty list would compile too and check nothing.
template <class... T>
void check_tables(List<T...>) {
  // The lambda takes the plain `RecordMeta` rather than the record type, so the loop is written
  // once and the template parameter is needed only to fetch the metadata.
  auto check = [](const json::RecordMeta& meta) {
    // `unmatched` holds the table entries for which no field was found, so a record passes when
    // the list is empty and the loop body does not run. `ADD_FAILURE` records a failure and
    // carries on, which means one run reports the stale entries of all the records and not just
    // the first.
    for (auto m : meta.unmatched) ADD_FAILURE() << meta.name << ": table entry `" << m << "` names no field";
  };
  (check(json::record_meta<T>()), ...);
}

// This catches a field that was renamed or removed while its entry in the record's table stayed
// behind. The check goes one way: it finds entries without a field, and says nothing of a field
// that has no entry.
TEST(RecordTablesTest, EveryEntryNamesADescribedField) { check_tables(AllRecords{}); }

// Keeps the order and any duplicates of the list it is given. Comparing the result with a literal
// `Names` therefore checks order, count and spelling at once, while the schemas in the list are
// left out of the comparison.
std::vector<std::string> names(const std::vector<json::NamedSchema>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.name);
  return out;
}

using Names = std::vector<std::string>;

// The lists are compared as vectors, so a referred type that moves, appears twice or goes missing
// fails the test. A record does not appear in its own list: `Session` yields its three parts but
// not `Session`.
TEST(ReferredSchemasTest, FixedOrderPerRecord) {
  // An enumeration can be referred to by name just like a record, as `SessionStatus` shows. Not
  // each enumeration is: a session also has a setup status and a mode, and neither gets an entry
  // here.
  EXPECT_EQ(names(json::referred<Session>()), (Names{"SessionStatus", "ProcessInfo", "ServiceInfo"}));
  EXPECT_EQ(names(json::referred<Project>()), (Names{"ConfigDiagnostic"}));
  // The list ends at `ChatBody`. The single bodies, such as `UserBody` or `ToolBody`, are records
  // of their own in `AllRecords` but are not registered as separate components through a chat
  // item.
  EXPECT_EQ(names(json::referred<ChatItem>()), (Names{"ChatBody"}));
  EXPECT_EQ(names(json::referred<Team>()), (Names{"TeamMember", "TeamTask"}));
  EXPECT_EQ(names(json::referred<ConfigTrust>()), (Names{"TrustScript", "TrustService", "TrustAgent", "ConfigChange"}));
  // The one entry matches the one `$ref` in the `PrStatus` schema further down, where `checks` is
  // an array whose items point to `#/components/schemas/PrCheck`. If the two went apart, the
  // reference would point to a component that this list does not supply.
  EXPECT_EQ(names(json::referred<PrStatus>()), (Names{"PrCheck"}));
  EXPECT_EQ(names(json::referred<SendComments>()), (Names{"ReviewComment"}));
  EXPECT_EQ(names(json::referred<VersionInfo>()), (Names{"HostKind"}));
  // The order runs level by level. First come the five types the event refers to itself, `Team` to
  // `ChatItem`; then come the types those refer to, in the same order: `TeamMember` and `TeamTask`
  // from `Team`, three from `Session`, and `ChatBody` from `ChatItem`. Going depth first would put
  // `TeamMember` straight after `Team` and fail here.
  EXPECT_EQ(names(json::referred<Event>()),
            (Names{"Team", "TeamMessage", "Session", "AttentionKind", "ChatItem", "TeamMember", "TeamTask",
                   "SessionStatus", "ProcessInfo", "ServiceInfo", "ChatBody"}));
  // Wrapping adds one level: `Event` comes first, and its own eleven names follow in the order
  // checked just above, twelve in all. A change to what an event refers to must be made in both
  // lists.
  EXPECT_EQ(names(json::referred<EventEnvelope>()),
            (Names{"Event", "Team", "TeamMessage", "Session", "AttentionKind", "ChatItem", "TeamMember", "TeamTask",
                   "SessionStatus", "ProcessInfo", "ServiceInfo", "ChatBody"}));
  // Checks that a registered entry carries the full schema of its type and not only the name. The
  // loop would pass without comparing anything if no entry were called `Session`, but the name
  // list for `Event` above already fails in that case.
  for (const auto& n : json::referred<Event>()) {
    if (n.name == "Session") {
      EXPECT_EQ(n.schema, json::schema<Session>());
    }
  }
  // A record built from plain values, or from parts described in place, yields an empty list. The
  // record itself is not put in to fill it.
  EXPECT_TRUE(json::referred<Settings>().empty());
  EXPECT_TRUE(json::referred<Problem>().empty());
}

// Schemas of the records without a golden file, one table of cases.
TEST(ComponentSchemaTest, SmallRecords) {
  // The rows show how fields map to schemas. An optional field has `"null"` beside its type and
  // stays out of `required`, and if its values are listed, `null` joins the `enum`, as in `mode`
  // of `CreateSession`. A field with a default, such as `prompt` there, keeps a plain type but is
  // not required either. Where nothing is required, as in `ArchiveRequest`, the key `required` is
  // left out and not written as an empty array. `answers` in `PermissionAnswer` has no `type`, so
  // its schema allows any JSON value.
  struct Case {
    // Filled while the table is initialised, so the schemas of all the rows are built before the
    // first comparison runs.
    boost::json::value schema;
    // JSON text that is parsed before it is compared. Line breaks and indentation between tokens
    // have no effect, so long rows can be wrapped freely, but not inside a quoted string. In these
    // raw literals `\n` and `\"` reach the JSON parser as escapes, as in the two-line description
    // of `discard_changes`.
    const char* expected;
  } cases[] = {
      {json::schema<SessionStatus>(),
       R"({"type":"string","enum":["setting_up","running","waiting_for_input","idle","error","reviewing","merged","archived"]})"},
      {json::schema<AttentionKind>(), R"({"type":"string","enum":["needs_input","finished","error"]})"},
      {json::schema<ProcessInfo>(),
       R"({"type":"object","properties":{"id":{"type":"string"},"kind":{"type":"string","description":"`agent | setup | teardown | run:<name> | terminal`"},
           "status":{"type":"string","enum":["running","exited"],"description":"`running | exited`"},"exit_code":{"type":["integer","null"],"format":"int32"}},
           "required":["id","kind","status"]})"},
      {json::schema<CreateSession>(),
       R"({"type":"object","required":["project_id"],"properties":{"project_id":{"type":"string"},
           "prompt":{"type":"string","description":"What the agent should do. Also used to derive the title/branch if `title` is empty."},
           "title":{"type":["string","null"]},
           "agent":{"type":["string","null"],"description":"Adapter id (`claude-code`, `shell`, or a custom agent from kelvo.toml)."},
           "model":{"type":["string","null"]},
           "base":{"type":["string","null"],"description":"Branch/commit to start from (default: project base branch)."},
           "mode":{"type":["string","null"],"enum":["terminal","chat",null],"description":"`chat` or `terminal`. Default: `chat` for agents that support it (Claude Code)."},
           "permission_mode":{"type":["string","null"],"enum":["default","acceptEdits","plan","bypassPermissions",null],"description":"Chat sessions: `default | acceptEdits | plan | bypassPermissions` (default `acceptEdits`)."},
           "effort":{"type":["string","null"],"enum":["","low","medium","high","xhigh","max",null],"description":"Claude's effort: `low | medium | high | xhigh | max` (default from settings)."}}})"},
      {json::schema<ArchiveRequest>(),
       R"({"type":"object","properties":{"delete_branch":{"type":"boolean","description":"Also delete the session branch (its commits remain reachable only via reflog)."},
           "discard_changes":{"type":"boolean","description":"Discard uncommitted changes in the worktree. Without it, archiving a dirty worktree\nis refused so no work is lost silently."}}})"},
      {json::schema<ConfigDiagnostic>(),
       R"({"type":"object","properties":{"severity":{"type":"string","enum":["error","warning"],"description":"`error | warning`"},"message":{"type":"string"},
           "line":{"type":["integer","null"],"minimum":0},"column":{"type":["integer","null"],"minimum":0}},
           "required":["severity","message"]})"},
      {json::schema<UpdateProject>(),
       R"({"type":"object","properties":{"name":{"type":["string","null"],"description":"Display name (also saved as `[project] name` when the project has a kelvo.toml)."},
           "default_base_branch":{"type":["string","null"]},
           "default_agent":{"type":["string","null"],"description":"Empty string clears the project's own default (the global one applies)."}}})"},
      {json::schema<PickedFolder>(),
       R"({"type":"object","description":"The folder the user picked in the system dialog, if any.","required":["is_repo"],
           "properties":{"path":{"type":["string","null"]},"is_repo":{"type":"boolean","description":"It's inside a git repository (else adding it needs `init`)."}}})"},
      {json::schema<PermissionAnswer>(),
       R"({"type":"object","required":["request_id","decision"],"properties":{"request_id":{"type":"string"},
           "decision":{"type":"string","enum":["allow","always","deny"],"description":"`allow | always | deny`"},
           "message":{"type":["string","null"],"description":"Optional note to the agent when denying."},
           "answers":{"description":"Answers for `AskUserQuestion` (question text → chosen label), merged into the tool input."}}})"},
      {json::schema<SetModel>(),
       R"({"type":"object","description":"Change a running session's model and effort. They apply from the next message.",
           "required":["model"],"properties":{"model":{"type":"string","description":"\"\" = the agent's default."},
           "effort":{"type":"string","enum":["","low","medium","high","xhigh","max"],"description":"\"\" = the default effort."}}})"},
      {json::schema<ReviewComment>(),
       R"({"type":"object","description":"A review comment on a line of the session's diff, sent to the agent as feedback.",
           "required":["path","text"],"properties":{"path":{"type":"string"},
           "line":{"type":["integer","null"],"format":"int32","minimum":0,"description":"1-based line in the new version of the file."},
           "text":{"type":"string"}}})"},
      {json::schema<PrStatus>(),
       R"({"type":"object","required":["url","state","is_draft","checks_summary","checks"],"properties":{"url":{"type":"string"},
           "state":{"type":"string","enum":["OPEN","CLOSED","MERGED",""],"description":"`OPEN | CLOSED | MERGED`, or empty when not known"},"is_draft":{"type":"boolean"},
           "checks_summary":{"type":"string","enum":["passing","failing","pending","none"],"description":"`passing | failing | pending | none`"},
           "checks":{"type":"array","items":{"$ref":"#/components/schemas/PrCheck"}}}})"},
      {json::schema<CreatePr>(),
       R"({"type":"object","properties":{"title":{"type":["string","null"],"description":"Defaults to the session title."},
           "body":{"type":["string","null"],"description":"Defaults to a summary with the session prompt and changed files."},
           "draft":{"type":"boolean"}}})"},
      {json::schema<HostKind>(),
       R"({"type":"string","enum":["local","self_hosted","cloud"],"description":"Where a core runs. See ADR 0008 (cloud readiness)."})"},
      {json::schema<Upload>(),
       R"({"type":"object","description":"A file the user attached to a message. Agents read it from `path`.",
           "required":["id","name","path","size","mime"],"properties":{"id":{"type":"string"},"name":{"type":"string"},
           "path":{"type":"string","description":"Absolute path on this computer (inside Kelvo's uploads folder)."},
           "size":{"type":"integer","format":"int64","minimum":0},"mime":{"type":"string"}}})"},
      {json::schema<Problem>(),
       R"({"type":"object","description":"RFC 9457 problem details.","required":["type","title","status"],
           "properties":{"type":{"type":"string"},"title":{"type":"string"},"status":{"type":"integer","format":"int32","minimum":0},
           "detail":{"type":["string","null"]}}})"},
      {json::schema<AgentInfo>(),
       R"({"type":"object","required":["id","name","installed","models","exact_status","custom"],"properties":{
           "id":{"type":"string"},"name":{"type":"string"},"installed":{"type":"boolean"},"version":{"type":["string","null"]},
           "models":{"type":"array","items":{"type":"string"}},
           "exact_status":{"type":"boolean","description":"Exact status (hooks) vs heuristic (output idle detection)."},
           "custom":{"type":"boolean"}}})"},
      {json::schema<TeamMember>(),
       R"({"type":"object","required":["label","role","name","session_id","color"],"properties":{
           "label":{"type":"string","description":"Unique within the team: `lead`, `developer-2`."},
           "role":{"type":"string","description":"Role template id."},
           "name":{"type":"string","description":"Display name, e.g. \"Developer 2\"."},
           "session_id":{"type":"string"},"color":{"type":"integer","format":"int32","minimum":0}}})"},
      {json::schema<TeamMessage>(),
       R"({"type":"object","required":["seq","at","from","text","kind"],"properties":{
           "seq":{"type":"integer","format":"int64"},"at":{"type":"integer","format":"int64"},
           "from":{"type":"string","description":"Member label, or `you` for the user."},
           "to":{"type":["string","null"],"description":"Member label it was sent to; `None` = the whole team."},
           "text":{"type":"string"},"kind":{"type":"string","enum":["goal","task","report","join","note","reply"],"description":"`goal | task | report | join | note | reply`"}}})"},
      {json::schema<TrustScript>(),
       R"({"type":"object","required":["shell","copy","symlink"],"properties":{"script":{"type":["string","null"]},
           "shell":{"type":"array","items":{"type":"string"},"description":"Shell override, e.g. `[\"bash\", \"-lc\"]`."},
           "copy":{"type":"array","items":{"type":"string"},"description":"Files copied from the main checkout into each worktree."},
           "symlink":{"type":"array","items":{"type":"string"},"description":"Paths symlinked from the main checkout."}}})"},
      {json::schema<TrustService>(),
       R"({"type":"object","required":["name","cmd","env"],"properties":{"name":{"type":"string"},"cmd":{"type":"string"},
           "cwd":{"type":["string","null"]},
           "env":{"type":"array","items":{"type":"string"},"description":"Environment variable names."}}})"},
      {json::schema<TrustAgent>(),
       R"({"type":"object","required":["name","args","env"],"properties":{"name":{"type":"string"},
           "cmd":{"type":["string","null"],"description":"A custom agent's command."},
           "args":{"type":"array","items":{"type":"string"}},
           "env":{"type":"array","items":{"type":"string"},"description":"Environment variable names."}}})"},
      {json::schema<ConfigChange>(),
       R"({"type":"object","required":["item","change"],"properties":{
           "item":{"type":"string","description":"e.g. `setup`, `run.web`, `env.DATABASE_URL`, `agents.codex`."},
           "change":{"type":"string","enum":["added","changed","removed"],"description":"`added | changed | removed`"}}})"},
      {json::schema<ApproveConfig>(),
       R"({"type":"object","required":["hash"],"properties":{
           "hash":{"type":"string","description":"The `hash` the user reviewed; 409 if kelvo.toml changed since."}}})"},
  };
  // The rows are taken by reference, since copying one would copy a whole schema tree. `EXPECT_EQ`
  // lets the loop go on after a mismatch, so one run shows each row that differs.
  for (const auto& c : cases) {
    // Both sides are compared as JSON values. Object keys may stand in any order, which is why
    // some rows put `required` before `properties` and others after it. Arrays are compared in
    // order, so the entries of `required` and `enum` must be listed exactly as the schema gives
    // them. `parse` throws on malformed text, so a typing slip in a row ends the test with an
    // exception and not with a mismatch. The message prints the schema actually built, which shows
    // which row failed.
    EXPECT_EQ(c.schema, boost::json::parse(c.expected)) << json::to_string(c.schema);
  }
}

}  // namespace
}  // namespace kelvo::types
