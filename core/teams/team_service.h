// The team service: teams of chat sessions of one project working toward
// one goal, a lead and its members, with their message feed and task list.
//
//   auto team = svc.team(id);                          // members, tasks
//   svc.add_task(id, "developer-1", "lead", "## Fix the login form\n...");
//   svc.post_team_message(id, "lead", "developer-1", "Fix the login form", "task");
//   co_await svc.deliver_team_message(id, "hi", std::nullopt);   // to the lead
//
// A team is a `team` row plus the sessions whose `team_id` names it; a
// session's `role` column holds its member label (`lead`, `developer-2`).
// Member sessions are ordinary sessions, reached only through the session
// core's and the chat service's public operations.
//
// Guarantees:
// - Reads see open teams only: an archived team (or an unknown id) is
//   `not_found("team")`. Members are the team's sessions not archived, the
//   oldest first (ties by id), so the lead, created first, leads the list;
//   a session without a label is left out. Tasks come in number order.
// - Feed and task numbers start at 1 per team and are drawn in the same
//   hold of the database lock as the insert that uses them, so concurrent
//   posters get distinct, gapless numbers. Messages and tasks are never
//   changed or deleted, except a task's status.
// - A member has at most one `active` task; the rest of its open tasks are
//   `queued` behind it and become active one at a time, lowest number
//   first, as `complete_task` closes the active one.
// - Every change of a team's record is followed by `team_updated` with a
//   complete team read after the change; every post to the feed by
//   `team_message`, with `seq` 0 when nothing could be stored.
//
// Failures: `not_found("team")`, `not_found("team member")`; the caller's
// mistakes are Invalid ("a team needs a name"); the chat service's refusals
// of a message pass through as it gives them ("the message is empty", "the
// session is archived" ...); storage failures stay Internal as the database
// gives them. The writers of the feed and the tasks (`post_team_message`,
// `add_task`, `complete_task`) never fail their callers: the agent tools
// and the board call them as side effects of their own work.
//
// Threads: any. Database work takes the one connection per statement group,
// never across a wait, and events are published after it is released.
// `deliver_team_message` runs on the asynchronous runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/team.h"
#include "base/result.h"
#include "core/runtime/async_mutex.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::lifecycle {
class Creation;
class Archiver;
}

namespace kelvo::teams {

using boost::asio::awaitable;

// The title of a task: the first line of `text` that is not blank, trimmed,
// without the leading spaces, "#", "*" and "-" of a heading or list mark,
// cut to 120 characters; "Task" when every line is blank.
std::string task_title(std::string_view text);

class TeamService {
 public:
  // `creation` starts member sessions, `archiver` archives them.
  TeamService(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<chat::Chat> chat,
              std::shared_ptr<lifecycle::Creation> creation, std::shared_ptr<lifecycle::Archiver> archiver);

  // ---- Teams (team_service.cpp) --------------------------------------------
  // One open team with its live members and its tasks.
  Result<types::Team> team(std::string_view team_id);
  // Every open team of every project, the newest first; the first team that
  // cannot be read fails the list.
  Result<std::vector<types::Team>> teams();
  // The owner reference of the team's creator, archived teams included;
  // empty when it cannot be read.
  std::string team_owner(std::string_view team_id);
  // Sets the title, trimmed of white space, and publishes `team_updated`;
  // gives the team read afresh.
  Result<types::Team> rename_team(std::string_view team_id, std::string_view title);
  // Publishes `team_updated` with the team as it reads now; nothing when it
  // cannot be read.
  void publish_team(std::string_view team_id);

  // ---- Feed and tasks (messages.cpp) ---------------------------------------
  // Appends a message as given (nothing is trimmed or checked) and
  // publishes `team_message`. `to` absent: the whole team. Gives the
  // message's number, 0 when it could not be stored (an unknown team, a
  // storage failure); the event goes out either way.
  std::int64_t post_team_message(std::string_view team_id, std::string_view from,
                                 std::optional<std::string_view> to, std::string_view text, std::string_view kind);
  // The feed in number order; empty for an unknown team, readable after the
  // team is archived. A row that cannot be read is left out.
  Result<std::vector<types::TeamMessage>> team_messages(std::string_view team_id);
  // Records a task for `assignee`, `active` when it has no open task,
  // `queued` otherwise, with the whole text as its body. Publishes nothing
  // (the caller publishes the team); a failure is dropped.
  void add_task(std::string_view team_id, std::string_view assignee, std::string_view assigned_by,
                std::string_view text);
  // Closes the member's active task and activates its lowest-numbered
  // queued one (also when none was active). Publishes nothing; a failure is
  // dropped.
  void complete_task(std::string_view team_id, std::string_view assignee);

  // ---- The user's messages (messages.cpp) ----------------------------------
  // Sends the user's `text` as a chat message to the member labelled `to`
  // (absent: the first member, the lead), then counts a `team_chat` use and
  // posts a `note` from "you" to that member holding the text as received.
  // A refused or failed delivery counts and records nothing.
  awaitable<Result<void>> deliver_team_message(std::string team_id, std::string text,
                                               std::optional<std::string> to);

  // ---- Creation and membership (creation.cpp) -----------------------------
  // Starts a team on a project from a template or a list of role ids: the
  // team row, then one chat session per member, the lead first with its
  // opening prompt, each awaited before the next; then the goal message,
  // the `team_created` count and `team_updated`. Every check runs before
  // anything is stored; a member session that cannot be created ends the
  // request with its error and leaves the team and the members before it.
  awaitable<Result<types::Team>> create_team(types::CreateTeam request, std::string owner);
  // Adds one member of `role` to an open team, `by` the user ("you") or the
  // adding member's label, with an optional reason for the feed's join
  // message. Additions to one team run one at a time, so the size limit and
  // distinct labels hold when two overlap.
  awaitable<Result<types::TeamMember>> add_member(std::string team_id, std::string role, std::string by,
                                                  std::optional<std::string> reason);

  // ---- Archive (archive.cpp) -----------------------------------------------
  // Archives every live member session, in member order, and then the team
  // row. Without `discard_changes`, first refuses with a conflict
  // "Uncommitted changes in: Developer 1, Tester. Discard them to archive
  // the team." naming every member whose worktree has changes or whose
  // state git cannot tell; nothing is archived then. A member whose session
  // cannot be read, is archived or has no worktree left never refuses.
  // Each member is archived with the caller's own options, so its refusal
  // (work appeared after the check) is the answer and leaves the members
  // before it archived, the rest and the team row open.
  awaitable<Result<void>> archive_team(std::string team_id, bool discard_changes, bool delete_branch);

  sessions::Sessions& core() { return *core_; }

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<lifecycle::Creation> creation_;
  std::shared_ptr<lifecycle::Archiver> archiver_;
  runtime::KeyedAsyncMutex member_locks_;  // one member addition per team at a time
};

}  // namespace kelvo::teams
