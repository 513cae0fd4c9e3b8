// The board service: each project's kanban board of numbered cards with
// their comments, the automatic-pickup switch, and the roster of lasting
// teammates mirrored from the `[team]` section of the project's kelvo.toml.
//
//   auto card = board.create_card(pid, {.title = "Fix login"}, "you", owner);
//   co_await board.sync_roster(pid, owner);   // [team] -> teammate rows
//   auto view = co_await board.board(pid);    // teammates, cards, switch
//
// Guarantees:
// - Cards and comments are never deleted: deleting a card sets
//   `archived_at`, and an archived card is invisible to every read here.
//   Card numbers are drawn under the same hold of the database lock as the
//   insert, so two cards of a project never share one, and are never reused.
// - Comments are append-only; only `undone_at` of a `memory` note is
//   written later, at most once. The undo reads and rewrites the teammate's
//   notes in one hold of the database lock (`edit_knowledge`), so a note the
//   `remember` tool appends meanwhile is kept.
// - A card's assignee is a teammate on the roster of the card's own project.
// - The roster follows `[team]`: rows are matched by `config_key`, never
//   deleted, retired when their member goes (unless they hold an active
//   card) and revived when it comes back. An empty or unreadable `[team]`
//   leaves the rows alone. Syncs of one project run one at a time
//   (`roster_lock`), so a new member gets one row however many reads race.
// - Every change of a board publishes `board_updated` with the project id,
//   after its database work.
//
// Failures: `not_found("card" | "comment" | "teammate" | "project")`;
// the caller's mistakes are Invalid with the texts below; storage failures
// stay Internal as the database gives them.
//
// Threads: any. Database work takes the one connection per statement group
// and never holds it across a wait; the awaitable members read files on the
// blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api-types/board.h"
#include "api-types/board_link.h"
#include "api-types/teammate.h"
#include "base/result.h"
#include "config/repo_config.h"
#include "core/board/peers.h"
#include "core/chat/context_blocks.h"
#include "core/runtime/async_mutex.h"
#include "core/teams/suggest.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::agent {
class AgentControl;
}
namespace kelvo::teams {
class TeamService;
}
namespace kelvo::lifecycle {
class Creation;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::settings {
class SettingsService;
}
namespace kelvo::runtime {
class Runtime;
class TaskGroup;
}
namespace kelvo::db {
class Conn;
}
namespace kelvo::events {
struct Subscription;
}
namespace kelvo::json {
class Writer;
}
namespace kelvo::configs {
struct Reading;
}

namespace kelvo::board {

using boost::asio::awaitable;

struct PhotoMemo;
struct RosterMemo;

// Where a card lives on an external tracker: the tool server's name, the
// ticket's id and its URL.
struct CardMirror {
  std::string source;
  std::string external_id;
  std::optional<std::string> external_url;
};

// What `[team]` of a project's kelvo.toml says, as the roster reads it.
struct TeamConfig {
  std::string root;  // the project's main checkout
  std::vector<config::TeamMemberConfig> members;  // file order; empty when unreadable
};

class BoardService : public std::enable_shared_from_this<BoardService> {
 public:
  // `creation` starts card and lead-chat sessions, `chat` talks to them and
  // asks one-shot questions, `teams` is read for the feed relay, `settings`
  // gives the user's defaults; background work runs on `rt` in the
  // service's own task group.
  BoardService(runtime::Runtime& rt, std::shared_ptr<sessions::Sessions> core,
               std::shared_ptr<agent::AgentControl> agent, std::shared_ptr<chat::Chat> chat,
               std::shared_ptr<lifecycle::Creation> creation, std::shared_ptr<teams::TeamService> teams,
               std::shared_ptr<settings::SettingsService> settings);
  ~BoardService();

  // The work other services do for the board (dispatch, card review,
  // external boards, the suggested roster). Stand-ins until set; set once
  // at start-up, before the first request.
  void set_peers(std::shared_ptr<BoardPeers> peers);
  BoardPeers& peers() { return *peers_; }
  // The stack labels of a project folder, which the suggested roster's
  // team choice reads; detects nothing until set. Set once at start-up,
  // before the first request.
  void set_stack_detector(teams::StackDetector detect) { detect_stacks_ = std::move(detect); }

  // ---- Cards and comments (cards.cpp) ------------------------------------
  // One card not archived.
  Result<types::Card> card(std::string_view card_id);
  // The project's cards not archived, by position, then number.
  Result<std::vector<types::Card>> cards(std::string_view project_id);
  // The position at the bottom of a column: 1 more than the largest, 1
  // when empty.
  Result<double> next_position(std::string_view project_id, std::string_view status);
  // The owner reference the card was created with (archived cards too):
  // not_found("card").
  Result<std::string> card_owner(std::string_view card_id);
  // The owner reference the project was registered with: not_found("project").
  Result<std::string> project_owner(std::string_view project_id);
  // The card's comments, oldest first (same millisecond: in the order they
  // were added; ids of one millisecond sort at random).
  Result<std::vector<types::CardComment>> card_comments(std::string_view card_id);
  // Appends a comment as given, then moves the card's `updated_at`; one hold
  // of the lock, two statements (a failed touch keeps the comment). Gives
  // the new comment's id. Publishes nothing.
  Result<std::string> add_comment_kind(std::string_view card_id, std::string_view author, std::string_view text,
                                std::string_view kind);
  // A comment by `kelvo`, then `board_updated` unless the card is gone.
  Result<void> comment_and_publish(std::string_view card_id, std::string_view text);
  // Publishes `board_updated` for the project; never fails.
  void board_changed(std::string_view project_id);
  // Takes a remembered note back: marks the `memory` comment undone and
  // removes its line from the teammate's notes. Fails with
  // "only a remembered note can be undone" (Invalid). A second undo
  // changes nothing and publishes nothing.
  Result<types::CardComment> undo_memory(std::string_view card_id, std::string_view comment_id);

  // ---- Card life cycle (life_cycle.cpp) -----------------------------------
  // Creates a card in `backlog` (default) or `ready`. Fails with "give the
  // card a title", "new cards go to backlog or ready" (Invalid),
  // not_found("project"), not_found("teammate").
  // A card that mirrors an external ticket gets `mirror` in its insert, so
  // the dispatch it may start already sees the link, and a crash never
  // leaves it unlinked; its body is stored untrimmed, as the tracker has it.
  Result<types::Card> create_card(std::string_view project_id, const types::CreateCard& request,
                                  std::string_view created_by, std::string_view owner_ref,
                                  const std::optional<CardMirror>& mirror = std::nullopt);
  // Changes what the request gives. Fails with "give the card a title",
  // "unknown status {}", "cards become active when a teammate takes them"
  // (Invalid), not_found("card"), not_found("teammate"); nothing is written
  // then. A move away from `active` interrupts the card's session first.
  awaitable<Result<types::Card>> update_card(std::string card_id, types::UpdateCard request);
  // Archives the card (interrupting the session of an active one); its
  // session's agent process is let go once no turn runs.
  awaitable<Result<void>> delete_card(std::string card_id);

  // ---- Board view and automatic pickup (view.cpp) -------------------------
  // The whole board of a project (not archived): not_found("project").
  awaitable<Result<types::Board>> board(std::string project_id);
  // The same board as JSON, the bytes `json::to_string` writes of it, with
  // each card written from its row as the query reads it (no card records
  // are built). Fails as `board` does.
  awaitable<Result<std::string>> board_text(std::string project_id);
  // A client's board read: the roster synced (`owner` on new rows), then
  // `board_text`; a sync that changed the roster asks for a dispatch pass.
  // Fails as either does.
  awaitable<Result<std::string>> read_board(std::string project_id, std::string owner);
  // The switch; on when never set or unreadable.
  bool auto_pickup(std::string_view project_id);
  // Stores the switch and publishes `board_updated`.
  Result<void> set_auto_pickup(std::string_view project_id, bool on);

  // ---- Roster (roster.cpp) ------------------------------------------------
  // The project's root and `[team]` members (through the per-project cache
  // of the parsed kelvo.toml). Fails only with not_found("project").
  awaitable<Result<TeamConfig>> team_config(std::string project_id);
  // The members as specs, in file order. An id left blank, or repeating an
  // earlier one, is made by the member-id rule (member_id.h), unique in the
  // file, as the sync keys its rows; a photo is kept only when it names a
  // regular file inside the root.
  awaitable<Result<std::vector<types::TeamMemberSpec>>> team_specs(std::string project_id);
  // Brings the teammate rows in line with `[team]`; `owner` goes on new
  // rows. Holds the project's roster lock. Photos are copied (photos.h) on
  // the blocking pool, unless every source and copy still has the stamp
  // the last copies left (then their avatars stand); only rows that differ
  // from `[team]` are written. A teammate retired here frees its Backlog
  // and Ready cards in the same transaction.
  awaitable<Result<void>> sync_roster(std::string project_id, std::string owner);
  // The sync's work, for callers that already hold the roster lock.
  awaitable<Result<void>> sync_roster_locked(const std::string& project_id, const std::string& owner);
  // The project's teammates on the roster with their live state: leads
  // first, then by creation, then file order.
  Result<std::vector<types::Teammate>> teammates(std::string_view project_id);
  // The teammates as `[team]` has them now: the roster synced first (the
  // project's owner on new rows), then read. Work that reads the roster on
  // its own (a dispatch pass, a card review, the lead chat) may come
  // before any board read mirrored `[team]`, as for a card a script or a
  // teammate's tool made: it must not find the roster empty. Without
  // `wait`, a roster whose lock another holds is read as it is: that
  // holder brings it in line with `[team]` (a board read, a team save or
  // teammate change) and asks for a dispatch pass when that changes it.
  // Fails as the sync and `project_owner` do.
  awaitable<Result<std::vector<types::Teammate>>> synced_teammates(const std::string& project_id,
                                                                   bool wait = true);
  // One teammate on the roster: not_found("teammate").
  Result<types::Teammate> teammate(std::string_view teammate_id);
  // The row's `config_key`; nothing when missing or unreadable.
  std::optional<std::string> teammate_config_key(std::string_view teammate_id);
  // Serialises the writers of one project's roster (syncs, saves, changes).
  std::shared_ptr<runtime::AsyncMutex> roster_lock(std::string_view project_id);

  // ---- Suggested roster (suggested.cpp) -----------------------------------
  // The team to offer a project without one, each member with an empty
  // `id` (saving derives it from the name), from the first source that
  // yields someone:
  //   1. the teammate rows, in roster order, each with its `teammate_id`;
  //   2. the subagent files of `.claude/agents` in the project's root: front
  //      matter with a `name` (files Kelvo manages are not the user's),
  //      sorted by name, then description; the first 11, the name's "-" and
  //      "_" made spaces, the role by `subagent_role`, the description as
  //      strengths, agent "claude-code"; a lead named `default_name(0)` in
  //      front when none is one;
  //   3. the folder's team suggestion: its roles in order, named
  //      `default_name(i)`, the role template's summary as strengths.
  // Only small regular UTF-8 files inside the repository are read; any
  // other entry is skipped, never an error. The files are read on the
  // blocking pool. Fails only as `teammates` and the project lookup do
  // (not_found("project")). Writes nothing.
  awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(std::string project_id);

  // ---- Team save (save_team.cpp) -----------------------------------------
  // The one writer of a project's team: checks every member (count, name,
  // role, model) and derives the member ids before anything is written;
  // copies uploaded photos to `.kelvo/team`; writes `[team]` into kelvo.toml
  // (mode kept, never through a link out of the root); then re-keys the
  // rows the request names (`teammate_id`) in one transaction, writing the
  // old kelvo.toml back when that fails; keeps AGENTS.md's team block and
  // the managed `.claude/agents` files in step (best effort, logged
  // "couldn't write AGENTS.md or .claude/agents"); syncs the roster;
  // publishes `projects_changed`, then `board_updated`. Holds the project's
  // roster lock from reading kelvo.toml to the end of the sync; all file
  // work runs on the blocking pool. Fails with the texts of save_team.cpp
  // (Invalid), not_found("project"), or Internal for storage failures.
  awaitable<Result<void>> save_team(std::string project_id, types::SaveTeam request, std::string owner);
  // The save's work, for callers that already hold the roster lock (the
  // teammate changes, which read the entries under the same hold).
  awaitable<Result<void>> save_team_locked(const std::string& project_id, types::SaveTeam request,
                                           const std::string& owner);

  // ---- Teammate changes (teammates.cpp) -----------------------------------
  // One teammate added, changed or taken off the roster: each reads the
  // entries (`team_specs`), edits that list and hands the whole of it to
  // `save_team_locked`, holding the project's roster lock from the read to
  // the end of the save, so two changes never overwrite each other. The
  // writer's refusals pass through unchanged.
  //
  // Adds a member named `name` trimmed, or the pool's first name no entry
  // has; gives its row, the last of that name on the roster. Fails with
  // "set up the project's team first" (no project or no members) and
  // "teammate not added".
  awaitable<Result<types::Teammate>> create_teammate(std::string project_id, types::CreateTeammate request,
                                                     std::string owner);
  // Changes what the request gives (absent: unchanged; blank strengths,
  // agent, model or an empty avatar clear). Notes are written straight to
  // the row (at most 24000 bytes, stored trimmed) and stay even when a
  // later step fails; only notes leave kelvo.toml alone. Publishes
  // `board_updated`. Fails with not_found("teammate"), "a teammate needs a
  // name", "notes are too long", "the photo must be an uploaded file",
  // "set up the project's team first", "{name} isn't in kelvo.toml".
  awaitable<Result<types::Teammate>> update_teammate(std::string teammate_id, types::UpdateTeammate request,
                                                     std::string owner);
  // Takes the member out of `[team]`. Its row leaves the roster (its
  // Backlog and Ready cards unassigned) before kelvo.toml is written, in
  // the transaction that finds no active card of its: a dispatch pass
  // running meanwhile either gave it a card before (refused) or gives it
  // none. Fails with not_found("teammate"), "{name} is working on a card;
  // move it back to Ready or approve it first", "set up the project's team
  // first", "a team needs at least one teammate"; a failed write puts the
  // row back.
  awaitable<Result<void>> remove_teammate(std::string teammate_id, std::string owner);

  // ---- Card and lead-chat sessions (place.cpp) ----------------------------
  // The card and teammate of a card session; nothing otherwise or on any
  // failure.
  std::optional<chat::CardWork> session_card(std::string_view session_id);
  // The lead teammate of a lead-chat session; nothing otherwise.
  std::optional<types::Teammate> session_lead(std::string_view session_id);
  // A chat session's place for the chat context: the board's side, with
  // `teams` for the session's team.
  std::shared_ptr<chat::PlaceLookup> place_lookup(std::shared_ptr<teams::TeamService> teams);

  // ---- Dispatch (dispatch.cpp) -------------------------------------------
  // One dispatch pass for the project in the background; failures are
  // logged ("board dispatch failed"), never reported.
  void dispatch_later(std::string project_id);
  // One pass: the roster synced with `[team]` (a card made before any
  // board read finds the team kelvo.toml names), then each Ready card to
  // its pinned or best-fitting free teammate, in a new card session.
  // Passes of every project run one at a time. A
  // project being removed, or removed, is left as it is: no session starts
  // in it and no card moves (a pass held off by a removal that gives up is
  // asked for again).
  awaitable<Result<void>> dispatch(std::string project_id);

  // ---- Watcher (watcher.cpp) ----------------------------------------------
  // Subscribes to the event bus (nothing replayed) and starts the watcher
  // task in the service's group: a finished turn of a card session hands
  // the card in; a team lead's reply to the user goes to the team feed. A
  // card session's failed turn (an `error` attention) is never handed in:
  // the card stays with its teammate, waiting for the owner as after a
  // question, with the failure's text as what it waits on; the owner's
  // comment sends it back to the teammate. A turn the death of the agent's
  // process cut off ends as a failed one (the chat reader tells it so). A
  // session whose setup failed ran no turn: its card is
  // `session_start_failed`'s.
  //
  // Each turn settles on a timer of its own session before it is looked
  // at, so a burst of turns is handled together, none waiting on another's
  // settle. A turn's end that a newer turn of its session follows (a
  // message that waited behind it) leaves the card to that turn's end.
  // Turns whose end the watcher never saw (they ended before a
  // restart, or their events were dropped while it fell behind the bus)
  // are found in the cards themselves: at its start, and after each lag,
  // every active card not waiting on the owner is looked at by its
  // session's last `user` or `turn_end` item, as the turn's live end
  // would have been (`chat::stored_turn_end`): finished work is handed in,
  // a failed turn waits for the owner, a turn the user stopped is left as
  // it is. A turn without an end that nothing runs any more (the agent's
  // process died in it, or the core was stopped or killed during it) is
  // cut off: it waits for the owner as a failed one, with the session's
  // error or the reason it was cut off. A card is handed in once: the
  // hand-in moves it only while it is still active on that session, in the
  // transaction that writes its comments. The look at its start is over
  // when this returns. Once per process.
  void start_board_watcher();
  // A message started a turn of the session (`chat::Chat::set_turn_starts`):
  // a card active on it that waits for the owner (a question, a failed or
  // cut-off turn) no longer does, whoever sent the message (the owner's
  // comment, a message to the session, a resume), and follows that turn's
  // end as any other. Never fails (a failure leaves the card as it was).
  // A turn's end is acted on only once no newer turn of its session runs:
  // the card follows its session's last turn.
  void turn_started(const std::string& session_id);
  // The owner resumed the session: a card active on it that waits after a
  // failed or cut-off turn (not on a question) has its teammate carry on,
  // in a turn it follows as any other. Gives whether a turn was started;
  // fails as sending to the session does.
  awaitable<Result<bool>> carry_on(std::string session_id);

  // ---- The end of a card session's work (dispatch.cpp, life_cycle.cpp) ----
  // The session's setup failed with `error`: when it is the card session of
  // a card still active on it, the card goes back to Backlog with the note
  // "{name} couldn't start this card: {error}" by `kelvo`, as a start that
  // fails in dispatch does; the teammate is free, a dispatch pass is asked
  // for, and the session stays. Never fails.
  void session_start_failed(std::string_view session_id, std::string_view error);
  // The session was archived: a card still active on it goes back to
  // Backlog with a note by `kelvo` saying so, its open question cleared;
  // the teammate is free and a dispatch pass is asked for. Never fails.
  void session_archived(std::string_view session_id);

  // ---- Approval and owner comments (approval.cpp, comments.cpp) -----------
  // Approves a card in review: top of Done, "Approved.", the teammate asked
  // to keep notes (its agent process let go once that turn has ended), the
  // next card dispatched.
  awaitable<Result<types::Card>> approve_card(std::string card_id);
  // The owner's comment: stored, forwarded to a working card session (or
  // sending a card in review back), else a review started. A session still
  // being set up gets it with the card's prompt, after it. Gives the
  // stored comment.
  awaitable<Result<types::CardComment>> post_card_comment(std::string card_id, types::PostComment request);

  // ---- Card review (review.cpp) -------------------------------------------
  // A review of the card in the background, unless one is pending for it.
  void review_card_later(std::string card_id);
  // The review itself, after its wait: Claude Code reads the card, its
  // comments and the roster; its reply becomes a teammate's comment, and
  // with pickup on a clear Backlog card moves to Ready. A card that is
  // active or done, or a project without teammates, is left alone.
  awaitable<Result<void>> review_card(std::string card_id);

  // ---- Lead chat (lead_chat.cpp) ------------------------------------------
  // The project's lead chat session, if there is a live one.
  Result<std::optional<std::string>> lead_chat(std::string_view project_id);
  // Sends `text` to the lead chat, starting it first when there is none;
  // gives its session id.
  awaitable<Result<std::string>> start_lead_chat(std::string project_id, std::string text);

  // ---- Card assistance (assist.cpp) ---------------------------------------
  // Posts the start comment and asks the lead in the background to grill,
  // refine or split the card.
  Result<void> assist_card(std::string_view card_id, std::string_view action);

  // The group of the board's background work (dispatch, review, assistance,
  // the watcher); `serve` cancels and awaits it before the sessions stop.
  runtime::TaskGroup& tasks() { return *tasks_; }

  sessions::Sessions& core() { return *core_; }

 private:
  // Starts one Ready card for `mate`: a new card session, the card
  // `active` with it. Gives false when the card was no longer Ready (or was
  // deleted), or `mate` no longer on the roster, once the session was made:
  // that session is archived unset-up
  // and the card left as it is. Fails with "teammates need Claude Code or
  // Codex installed" (Invalid) and whatever creating or storing gives; a
  // session created before a later failure stays.
  awaitable<Result<bool>> start_card(const types::Card& card, const types::Teammate& mate);
  // A pass leaves the project's cards as they are once the project is being
  // removed (a pass is then asked for again should the removal give up) or
  // is off the list: gives how the pass then ends (done, or the failure to
  // tell); nothing while it may go on.
  std::optional<Result<void>> project_left(const std::string& project_id);
  // A pass for the project, asked for when called (the service held
  // weakly).
  std::function<void()> pass_again(std::string project_id);
  // `card_prompt` over the card's comments and their authors' names; an
  // unreadable list counts as no comments.
  std::string first_prompt_of(const types::Card& card);
  // `message` added to the card's prompt of a session still being set up,
  // under the session's start lock; false once the prompt went in.
  awaitable<Result<bool>> after_prompt(std::string session_id, std::string message);
  // A card leaving `active` stops its session's work: a first turn still
  // waiting for the session's setup never starts, and a turn under way is
  // interrupted. Best effort.
  awaitable<void> stop_card_work(std::string session_id);
  // The card back in Backlog with `note` by `kelvo`, in one transaction.
  // With `active_on`, only while the card is still active on that session
  // (its open question cleared); gives whether it moved.
  Result<bool> back_to_backlog(std::string_view card_id, std::string_view note,
                               std::optional<std::string_view> active_on);
  // A comment on a held connection, without touching the card; gives its
  // id.
  static Result<std::string> insert_comment(db::Conn& conn, std::string_view card_id, std::string_view author,
                                            std::string_view text, std::string_view kind);
  // The watcher's loop over the bus (the service held weakly: it owns the
  // tasks), the settle of one session's turn, the look for turns it never
  // saw, and what it does for one turn.
  static awaitable<void> watch_board(std::weak_ptr<BoardService> board, events::Subscription sub);
  void settle(std::string session_id, bool finished, std::string body);
  static awaitable<void> after_settle(std::weak_ptr<BoardService> board, std::string session_id);
  void catch_up_later();
  // `cut_off`: why a turn that nothing runs any more never ended, when its
  // session does not say.
  void catch_up(std::string_view cut_off);
  void turn_finished(std::string_view session_id);
  void turn_failed(std::string_view session_id, const std::string& error);
  // Gives whether the card was handed in (false: no longer this turn's).
  bool hand_in(const chat::CardWork& work, std::string_view session_id);
  void relay_lead_reply(std::string_view session_id);
  // A project's root and the reading of its kelvo.toml, looked up once per
  // board read for both the roster sync and the view. Fails only with
  // not_found("project").
  struct ProjectTeam {
    std::string root;
    std::shared_ptr<const configs::Reading> reading;  // null or failed: no members
    // `[team]`'s members, file order; empty when the file is unreadable.
    const std::vector<config::TeamMemberConfig>& members() const;
  };
  awaitable<Result<ProjectTeam>> project_team(const std::string& project_id);
  // The sync's work on the project's reading, under the roster lock. Gives
  // whether it changed the roster (a teammate added, changed, back or
  // retired), which may let a Ready card go to someone.
  awaitable<Result<bool>> sync_team(const std::string& project_id, const std::string& owner,
                                    const ProjectTeam& team);
  // The board without its teammates and cards (`board` and `board_text` add
  // them).
  awaitable<Result<types::Board>> board_frame(const std::string& project_id, const ProjectTeam& team);
  // `board_text` on the project's reading.
  awaitable<Result<std::string>> write_board(const std::string& project_id, const ProjectTeam& team);
  // `teammates` on a held connection: a caller that reads the cards under
  // the same hold sees the states those cards give.
  Result<std::vector<types::Teammate>> teammates(db::Conn& conn, std::string_view project_id);
  // `cards` on a held connection.
  Result<std::vector<types::Card>> cards(db::Conn& conn, std::string_view project_id);
  // The project's cards as `board` lists them, written as one JSON array
  // into `w`.
  Result<void> write_cards(json::Writer& w, db::Conn& conn, std::string_view project_id);

  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<agent::AgentControl> agent_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<lifecycle::Creation> creation_;
  std::shared_ptr<teams::TeamService> teams_;
  std::shared_ptr<settings::SettingsService> settings_;
  std::shared_ptr<BoardPeers> peers_;  // set at start-up only
  teams::StackDetector detect_stacks_ = teams::no_stacks;  // set at start-up only

  runtime::KeyedAsyncMutex roster_locks_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
  // One dispatch pass at a time, for the whole core.
  runtime::AsyncMutex dispatch_lock_;
  // The sessions whose turn is settling, each with what its latest event
  // said (finished, or failed with that text); the settle's task takes its
  // entry out when it acts.
  struct Settling {
    bool finished = true;
    std::string body;
  };
  std::mutex settling_mu_;
  std::map<std::string, Settling, std::less<>> settling_;  // guarded by settling_mu_
  // A look for unseen turns is waiting to run: lags meanwhile ask for none.
  std::atomic<bool> catch_up_pending_{false};
  // Cards with a review queued or running; the review task takes its card
  // out on every path.
  std::mutex reviews_mu_;
  std::set<std::string, std::less<>> pending_reviews_;  // guarded by reviews_mu_
  // Sessions an owner's comment is being sent to: the comment clears its
  // card's wait and publishes the change itself, once it is stored, so the
  // turn its message starts (`turn_started`) leaves the card to it.
  std::mutex forwarding_mu_;
  std::multiset<std::string, std::less<>> forwarding_;  // guarded by forwarding_mu_
  // Takes a teammate's row off the roster, with its Backlog and Ready cards
  // unassigned (their ids given: a removed teammate holding them would keep
  // them where no dispatch reaches), in one transaction, unless a card is
  // active for it or it is off already (nothing given). The removal and the
  // sync both retire through here, so that a dispatch pass giving the
  // teammate a card meanwhile either came first (nothing retired) or finds
  // it off the roster.
  static Result<std::optional<std::vector<std::string>>> retire_teammate(db::Conn& conn,
                                                                         const std::string& teammate_id,
                                                                         std::int64_t now);
  // Undoes `retire_teammate` for a removal whose write failed.
  Result<void> restore_teammate(const std::string& teammate_id, const std::vector<std::string>& cards);
  // Each project's photos as its last sync copied them, kept only while
  // every copy's answer was vouched for by stamps (roster.cpp); read and
  // replaced by syncs under the project's roster lock.
  std::shared_ptr<const PhotoMemo> photo_memo(std::string_view project_id);
  void remember_photos(const std::string& project_id, std::shared_ptr<const PhotoMemo> memo);
  std::mutex photo_memos_mu_;
  std::map<std::string, std::shared_ptr<const PhotoMemo>, std::less<>> photo_memos_;  // guarded by photo_memos_mu_
  // Each project's roster as its last sync left it, kept only when that
  // sync left nothing for a later one to do but what the file, the photos
  // or a teammate row written since would ask (roster.cpp); read and
  // replaced by syncs under the project's roster lock.
  std::shared_ptr<RosterMemo> roster_memo(std::string_view project_id);
  void remember_roster(const std::string& project_id, std::shared_ptr<RosterMemo> memo);
  std::mutex roster_memos_mu_;
  std::map<std::string, std::shared_ptr<RosterMemo>, std::less<>> roster_memos_;  // guarded by roster_memos_mu_
  // The number the database's journal gives teammate rows; nothing when
  // it could not be had, and then every sync compares every row.
  std::optional<std::uint32_t> teammate_table_;  // set at construction only
  // The size of the last board written as text, which the next one
  // reserves up front; only a hint, so any thread may read or replace it.
  std::atomic<std::size_t> board_text_size_{0};
};

// ---- Suggested roster: pure parts ------------------------------------------
// (default_names.cpp, subagent_keywords.cpp, suggested.cpp)

// The pool of first names for teammates nobody named, in order of use.
inline constexpr std::size_t kDefaultNamePoolSize = 20;
std::span<const std::string_view> default_names();
// The pool's name at `position` (from 0); "Teammate" from 20 on.
std::string_view default_name(std::size_t position);
// The pool's first name that `used` does not hold (exact bytes);
// "Teammate" when all 20 are used.
std::string_view first_unused_default_name(std::span<const std::string> used);

// The role of a subagent file: the first keyword group (lead, frontend,
// backend, tester, reviewer, security, docs) one of whose words occurs in
// the lower-cased "{name} {description}" as a plain substring; "developer"
// otherwise.
std::string_view subagent_role(std::string_view name, std::string_view description);

// The value of `key` in front matter: the first line (split at line feeds,
// a carriage return before one dropped) that begins with exactly "{key}:";
// the rest of the line trimmed of white space, then of every leading and
// trailing double quote. Nothing when no line begins so.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

// The peers a core runs with: dispatch, review and the suggested roster by
// `board` itself (held weakly: the service owns its peers), stand-ins for
// what is not built.
std::shared_ptr<BoardPeers> service_peers(std::weak_ptr<BoardService> board);

}  // namespace kelvo::board
