#include <time.h>

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "core/board/board.h"
#include "core/board/member_id.h"
#include "core/board/photos.h"
#include "core/configs/config_cache.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/ids/ids.h"
#include "core/runtime/task.h"
#include "core/sessions/errors.h"
#include "core/sessions/session_row.h"
#include "core/sessions/sessions.h"
#include "core/teams/teams.h"
#include "core/time/clock.h"

namespace kelvo::board {

namespace fs = std::filesystem;

namespace {

// The teammates of a project on the roster, as `teammate_from_row` reads
// them: leads first, then by creation. One sync inserts several rows in one
// millisecond, so the row id keeps the file order among those.
constexpr std::string_view kListing =
    "SELECT t.id, t.project_id, t.name, t.role, t.color, t.avatar, t.strengths, t.knowledge, t.agent, t.model, "
    "t.created_at FROM teammate t WHERE t.project_id = ?1 AND t.removed_at IS NULL "
    "ORDER BY CASE t.role WHEN 'lead' THEN 0 ELSE 1 END, t.created_at, t.rowid";

// The active and done cards (not archived) of the teammates on a project's
// roster, with what the live state is read from: the card's open question
// and its session's stored status. One pass over the cards for the whole
// roster: the board reads it on every change. The teammate is looked up by
// its key per card rather than gathered by a subquery, which would build a
// temporary table and free it again on every read.
constexpr std::string_view kRosterCards =
    "SELECT c.assignee, c.id, c.status = 'active', c.updated_at, c.blocked IS NOT NULL, s.status "
    "FROM card c CROSS JOIN teammate t ON t.id = c.assignee LEFT JOIN session s ON s.id = c.session_id "
    "WHERE c.status IN ('active', 'done') AND c.archived_at IS NULL "
    "AND t.project_id = ?1 AND t.removed_at IS NULL";

// One row of the listing as a teammate without `role_name`, `state`,
// `card_id` and `done`.
Result<types::Teammate> teammate_from_row(const db::Row& r) {
  types::Teammate t;
  auto id = r.text(0);
  if (!id) return std::move(id).error();
  t.id = std::move(*id);
  auto project = r.text(1);
  if (!project) return std::move(project).error();
  t.project_id = std::move(*project);
  auto name = r.text(2);
  if (!name) return std::move(name).error();
  t.name = std::move(*name);
  auto role = r.text(3);
  if (!role) return std::move(role).error();
  t.role = std::move(*role);
  auto color = r.int64(4);
  if (!color) return std::move(color).error();
  t.color = static_cast<std::uint8_t>(*color);
  auto avatar = r.optional_text(5);
  if (!avatar) return std::move(avatar).error();
  t.avatar = std::move(*avatar);
  auto strengths = r.text(6);
  if (!strengths) return std::move(strengths).error();
  t.strengths = std::move(*strengths);
  auto knowledge = r.text(7);
  if (!knowledge) return std::move(knowledge).error();
  t.knowledge = std::move(*knowledge);
  auto agent = r.optional_text(8);
  if (!agent) return std::move(agent).error();
  t.agent = std::move(*agent);
  auto model = r.optional_text(9);
  if (!model) return std::move(model).error();
  t.model = std::move(*model);
  auto created = r.int64(10);
  if (!created) return std::move(created).error();
  t.created_at = *created;
  return t;
}

// The live state of the teammates in `out` from one row of the roster's
// cards, folded in as the rows come: each teammate's active card is the
// one changed last (the first of those changed at once), `done` counts its
// done cards. An active card with an open question, or whose session waits
// for input, needs the owner; what cannot be read of either counts as
// neither. Nothing is kept per card: the board reads this on every change.
struct Work {
  bool active = false;
  std::int64_t updated_at = 0;
  bool needs_you = false;
  std::uint32_t done = 0;
};

Result<void> fold_roster_card(const db::Row& r, std::vector<types::Teammate>& out, std::vector<Work>& work) {
  auto assignee = r.text_view(0);
  if (!assignee) return std::move(assignee).error();
  auto id = r.text_view(1);
  if (!id) return std::move(id).error();
  auto active = r.int64(2);
  if (!active) return std::move(active).error();
  auto updated = r.int64(3);
  if (!updated) return std::move(updated).error();
  const auto mate = std::find_if(out.begin(), out.end(), [&](const types::Teammate& t) { return t.id == *assignee; });
  if (mate == out.end()) return ok();
  Work& w = work[static_cast<std::size_t>(mate - out.begin())];
  if (*active == 0) {
    ++w.done;
    return ok();
  }
  if (w.active && *updated <= w.updated_at) return ok();
  w.active = true;
  w.updated_at = *updated;
  if (mate->card_id)
    mate->card_id->assign(*id);
  else
    mate->card_id.emplace(*id);
  auto question = r.optional_int64(4);
  auto status = r.optional_text_view(5);
  w.needs_you = (question && question->value_or(0) != 0) ||
                (status && *status && sessions::parse_status(**status) == types::SessionStatus::waiting_for_input);
  return ok();
}

// The member ids of `[team]` as the roster keys its rows: an id left blank,
// or one an earlier member already has, is made from the member by the
// member-id rule, unique among the earlier ones; every other id stays as
// written.
std::vector<std::string> member_keys(const std::vector<config::TeamMemberConfig>& members) {
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const auto& m : members) {
    const bool repeated = std::find(keys.begin(), keys.end(), m.id) != keys.end();
    keys.push_back(is_blank(m.id) || repeated ? unique_member_id(member_id(m.id, m.name), keys) : m.id);
  }
  return keys;
}

bool any_photo(const std::vector<config::TeamMemberConfig>& members) {
  return std::any_of(members.begin(), members.end(), [](const auto& m) { return m.photo.has_value(); });
}

constexpr std::uint8_t kColorWithoutTemplate = 8;

// The role catalogue is constant: made once rather than on every read.
const std::vector<types::RoleTemplate>& role_catalogue() {
  static const std::vector<types::RoleTemplate> all = teams::role_templates();
  return all;
}

// Every teammate row of a project, oldest first, as the sync compares it
// with `[team]`.
constexpr std::string_view kStoredMates =
    "SELECT id, config_key, removed_at IS NOT NULL, name, role, color, strengths, agent, model, avatar "
    "FROM teammate WHERE project_id = ?1 ORDER BY rowid";

// What the sync writes of a member into its row.
struct MateValues {
  std::string name;
  std::string role;
  std::int64_t color = 0;
  std::string strengths;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> avatar;

  bool operator==(const MateValues&) const = default;
};

struct StoredMate {
  std::string id;
  std::optional<std::string> key;
  bool removed = false;
  // Nothing when a column holds another type than the sync writes: such a
  // row is written again, and the update's own guard decides.
  std::optional<MateValues> values;
};

Result<StoredMate> stored_mate_from_row(const db::Row& r) {
  StoredMate s;
  auto id = r.text(0);
  if (!id) return std::move(id).error();
  s.id = std::move(*id);
  // A key that is no text matches no member, as in the statement.
  if (auto key = r.optional_text(1)) s.key = std::move(*key);
  auto removed = r.int64(2);
  if (!removed) return std::move(removed).error();
  s.removed = *removed != 0;
  auto name = r.text(3);
  auto role = r.text(4);
  auto color = r.int64(5);
  auto strengths = r.text(6);
  auto agent = r.optional_text(7);
  auto model = r.optional_text(8);
  auto avatar = r.optional_text(9);
  if (name && role && color && strengths && agent && model && avatar)
    s.values = MateValues{.name = std::move(*name),
                          .role = std::move(*role),
                          .color = *color,
                          .strengths = std::move(*strengths),
                          .agent = std::move(*agent),
                          .model = std::move(*model),
                          .avatar = std::move(*avatar)};
  return s;
}

// Seconds of the wall clock, as file times count them.
std::int64_t wall_sec() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace

// What one sync found of a project's photos and what its copies made.
struct PhotoMemo {
  std::string root;
  std::string folder;
  std::vector<std::optional<std::string>> photos;  // each member's, as written
  std::vector<std::string> file_ids;
  std::vector<std::optional<PhotoSource>> sources;  // stamped before the copies
  std::vector<std::optional<std::string>> avatars;
  std::vector<std::optional<FileStamp>> copies;  // stamped after them
  // Every source was vouched for (photos.h), and every photo not refused
  // by its path was copied: the same stamps mean the same avatars.
  bool vouched = false;

  bool same_photos(const PhotoMemo& o) const {
    return root == o.root && folder == o.folder && photos == o.photos && file_ids == o.file_ids;
  }
  // Whether every source and copy still has the stamp it had: a copy is
  // stamped by itself, so one rewritten or removed behind the core's back
  // is made again.
  bool holds(std::int64_t now_sec) const {
    PhotoStamps stamps(root, folder, now_sec, configs::ConfigCache::kRacyWindowSec);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (!photos[i]) continue;
      if (stamps.source(*photos[i]) != sources[i]) return false;
      if (avatars[i] && stamps.copy(*photos[i], file_ids[i]) != copies[i]) return false;
    }
    return true;
  }
};

// What one sync left on the roster, and where the database stood after it.
// The rows it compared said all the members and photos ask for, and no
// teammate was kept only for its active card: while the reading and the
// avatars are the same and no teammate row was written since, another sync
// would find nothing to do.
struct RosterMemo {
  std::shared_ptr<const configs::Reading> reading;
  std::vector<std::optional<std::string>> avatars;
  db::ChangeStamp stamp;  // guarded by the project's roster lock: moved on by each sync that finds nothing written since
};

std::shared_ptr<RosterMemo> BoardService::roster_memo(std::string_view project_id) {
  std::lock_guard lock(roster_memos_mu_);
  const auto it = roster_memos_.find(project_id);
  return it == roster_memos_.end() ? nullptr : it->second;
}

void BoardService::remember_roster(const std::string& project_id, std::shared_ptr<RosterMemo> memo) {
  std::lock_guard lock(roster_memos_mu_);
  if (memo)
    roster_memos_[project_id] = std::move(memo);
  else
    roster_memos_.erase(project_id);
}

std::shared_ptr<const PhotoMemo> BoardService::photo_memo(std::string_view project_id) {
  std::lock_guard lock(photo_memos_mu_);
  const auto it = photo_memos_.find(project_id);
  return it == photo_memos_.end() ? nullptr : it->second;
}

void BoardService::remember_photos(const std::string& project_id, std::shared_ptr<const PhotoMemo> memo) {
  std::lock_guard lock(photo_memos_mu_);
  if (memo)
    photo_memos_[project_id] = std::move(memo);
  else
    photo_memos_.erase(project_id);
}

const std::vector<config::TeamMemberConfig>& BoardService::ProjectTeam::members() const {
  static const std::vector<config::TeamMemberConfig> none;
  return reading && !reading->has_error() ? reading->config.team.members : none;
}

awaitable<Result<BoardService::ProjectTeam>> BoardService::project_team(const std::string& project_id) {
  auto project = core_->configs().project_row(project_id);
  if (!project) co_return std::move(project).error();
  ProjectTeam out;
  out.root = std::move(project->root_path);
  // The cached reading: the file is read again (on the blocking pool) only
  // when it changed. An unreadable or invalid file reads as no members.
  out.reading = co_await core_->configs().cache().load(out.root);
  co_return out;
}

awaitable<Result<TeamConfig>> BoardService::team_config(std::string project_id) {
  auto team = co_await project_team(project_id);
  if (!team) co_return std::move(team).error();
  co_return TeamConfig{.root = std::move(team->root), .members = team->members()};
}

awaitable<Result<std::vector<types::TeamMemberSpec>>> BoardService::team_specs(std::string project_id) {
  auto team = co_await team_config(std::move(project_id));
  if (!team) co_return std::move(team).error();
  const auto keys = member_keys(team->members);
  std::vector<bool> usable(team->members.size(), false);
  if (any_photo(team->members)) {
    auto check = [root = fs::path(team->root), members = team->members] {
      std::vector<bool> out;
      for (const auto& m : members) out.push_back(m.photo && photo_is_usable(root, *m.photo));
      return out;
    };
    usable = co_await runtime::spawn_blocking(check);
  }
  std::vector<types::TeamMemberSpec> specs;
  specs.reserve(team->members.size());
  for (std::size_t i = 0; i < team->members.size(); ++i) {
    auto& m = team->members[i];
    specs.push_back(types::TeamMemberSpec{.id = keys[i],
                                          .name = std::move(m.name),
                                          .role = std::move(m.role),
                                          .strengths = std::move(m.strengths),
                                          .agent = std::move(m.agent),
                                          .model = std::move(m.model),
                                          .photo = usable[i] ? std::move(m.photo) : std::nullopt,
                                          .teammate_id = std::nullopt});
  }
  co_return specs;
}

awaitable<Result<void>> BoardService::sync_roster(std::string project_id, std::string owner) {
  auto lock = roster_lock(project_id);
  auto guard = co_await lock->lock();
  co_return co_await sync_roster_locked(project_id, owner);
}

awaitable<Result<void>> BoardService::sync_roster_locked(const std::string& project_id, const std::string& owner) {
  auto team = co_await project_team(project_id);
  if (!team) co_return std::move(team).error();
  auto synced = co_await sync_team(project_id, owner, *team);
  if (!synced) co_return std::move(synced).error();
  co_return ok();
}

awaitable<Result<bool>> BoardService::sync_team(const std::string& project_id, const std::string& owner,
                                                const ProjectTeam& team) {
  const auto& members = team.members();
  // A broken or emptied kelvo.toml never empties the roster.
  if (members.empty()) co_return false;

  const std::int64_t now = now_ms();
  const auto& templates = role_catalogue();
  const auto keys = member_keys(members);

  // The photo copies. Each copy is named after its member's key made safe
  // as a file name, and unique, so no two members share a copy.
  std::vector<std::optional<std::string>> avatars(members.size());
  if (any_photo(members)) {
    std::vector<std::string> file_ids;
    for (const auto& key : keys) file_ids.push_back(unique_member_id(member_id(key, ""), file_ids));
    auto memo = std::make_shared<PhotoMemo>();
    memo->root = team.root;
    memo->folder = (core_->data_dir() / "uploads" / ("team-" + project_id)).string();
    for (const auto& m : members) memo->photos.push_back(m.photo);
    memo->file_ids = std::move(file_ids);
    // The board reads the roster on every change: while every photo and
    // copy keeps the stamp the last copies left, those copies hold still,
    // and a few `lstat`s here spare copying again on the blocking pool.
    auto last = photo_memo(project_id);
    if (last && !last->same_photos(*memo)) last = nullptr;
    if (last && last->holds(wall_sec())) {
      avatars = last->avatars;
    } else {
      auto copy = [memo]() mutable {
        const fs::path root(memo->root), folder(memo->folder);
        PhotoStamps stamps(root, folder, wall_sec(), configs::ConfigCache::kRacyWindowSec);
        memo->vouched = true;
        for (std::size_t i = 0; i < memo->photos.size(); ++i) {
          std::optional<PhotoSource> source;
          std::optional<std::string> avatar;
          std::optional<FileStamp> copied;
          if (const auto& photo = memo->photos[i]) {
            // The source's stamp comes before the copy: a change during
            // the copy then shows as another stamp next time.
            source = stamps.source(*photo);
            avatar = copy_photo(root, *photo, folder, memo->file_ids[i]);
            if (avatar) copied = stamps.copy(*photo, memo->file_ids[i]);
            // Only a refusal by the path alone, or a copy that is there,
            // is known to come out the same next time.
            if (!source || (!source->refused && !copied)) memo->vouched = false;
          }
          memo->sources.push_back(source);
          memo->avatars.push_back(std::move(avatar));
          memo->copies.push_back(copied);
        }
        return memo;
      };
      auto made = co_await runtime::spawn_blocking(copy);
      avatars = made->avatars;
      remember_photos(project_id, made->vouched ? made : nullptr);
    }
  }

  auto conn = core_->db().lock();
  if (!conn) co_return std::move(conn).error();
  // The board reads the roster after every change, nearly always of cards
  // alone: when nothing the last sync compared can differ, this one has
  // nothing to compare.
  auto last = teammate_table_ ? roster_memo(project_id) : nullptr;
  if (last && last->reading == team.reading && last->avatars == avatars) {
    if (auto stamp = conn->change_stamp()) {
      const auto writes = conn->writes_between(last->stamp, *stamp);
      if (writes && std::none_of(writes->begin(), writes->end(),
                                 [&](const db::RowWrite& w) { return w.table == *teammate_table_; })) {
        last->stamp = *stamp;
        co_return false;
      }
    }
  }
  // Every row of the project at once: the sync runs on every board read,
  // and most find nothing to change, so only what differs is written.
  auto stored = conn->query(kStoredMates, {db::Value(project_id)}, stored_mate_from_row);
  if (!stored) co_return std::move(stored).error();
  bool changed = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    const auto* role = teams::find_role(templates, m.role);
    MateValues wanted{.name = m.name,
                      .role = m.role,
                      .color = role ? role->color : kColorWithoutTemplate,
                      .strengths = m.strengths ? *m.strengths : role ? role->summary : std::string(),
                      .agent = m.agent,
                      .model = m.model,
                      .avatar = avatars[i]};
    // The member's teammate on the roster, else one it left; the first
    // row of that key either way.
    const StoredMate* found = nullptr;
    for (const auto& s : *stored)
      if (s.key == keys[i] && !s.removed) {
        found = &s;
        break;
      }
    if (!found)
      for (const auto& s : *stored)
        if (s.key == keys[i]) {
          found = &s;
          break;
        }
    Result<std::int64_t> written = std::int64_t{0};
    if (found) {
      // A row that already says all this is left alone.
      if (!found->removed && found->values == wanted) continue;
      written = conn->execute(
          "UPDATE teammate SET name = ?1, role = ?2, color = ?3, strengths = ?4, agent = ?5, model = ?6, "
          "avatar = ?7, removed_at = NULL WHERE id = ?8 AND (name IS NOT ?1 OR role IS NOT ?2 OR color IS NOT ?3 "
          "OR strengths IS NOT ?4 OR agent IS NOT ?5 OR model IS NOT ?6 OR avatar IS NOT ?7 "
          "OR removed_at IS NOT NULL)",
          {db::Value(wanted.name), db::Value(wanted.role), db::Value(wanted.color), db::Value(wanted.strengths),
           db::Value(wanted.agent), db::Value(wanted.model), db::Value(wanted.avatar), db::Value(found->id)});
    } else {
      written = conn->execute(
          "INSERT INTO teammate (id, owner_ref, project_id, name, role, color, strengths, agent, model, avatar, "
          "config_key, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
          {db::Value(new_id()), db::Value(owner), db::Value(project_id), db::Value(wanted.name),
           db::Value(wanted.role), db::Value(wanted.color), db::Value(wanted.strengths), db::Value(wanted.agent),
           db::Value(wanted.model), db::Value(wanted.avatar), db::Value(keys[i]), db::Value(now)});
    }
    if (!written) co_return std::move(written).error();
    if (*written > 0) changed = true;
  }

  // Teammates whose member is gone leave the roster, unless they are still
  // on an active card: they go at a later sync, once the card has moved.
  // Rows written above all have members, so only a row that was on the
  // roster already can be gone.
  const bool any_gone = std::any_of(stored->begin(), stored->end(), [&](const StoredMate& s) {
    return !s.removed && (!s.key || std::find(keys.begin(), keys.end(), *s.key) == keys.end());
  });
  if (!any_gone) {
    // The stamp comes after this sync's own writes: only later ones count.
    std::shared_ptr<RosterMemo> memo;
    if (teammate_table_)
      if (auto stamp = conn->change_stamp())
        memo = std::make_shared<RosterMemo>(RosterMemo{.reading = team.reading, .avatars = avatars, .stamp = *stamp});
    remember_roster(project_id, std::move(memo));
    co_return changed;
  }
  // A teammate kept for its active card goes once the card moves: the
  // cards decide, so every sync looks again.
  remember_roster(project_id, nullptr);
  struct OnRoster {
    std::string id;
    std::optional<std::string> key;
  };
  auto roster = conn->query(
      "SELECT id, config_key FROM teammate WHERE project_id = ?1 AND removed_at IS NULL "
      "ORDER BY CASE role WHEN 'lead' THEN 0 ELSE 1 END, created_at, rowid",
      {db::Value(project_id)}, [](const db::Row& r) -> Result<OnRoster> {
        auto id = r.text(0);
        if (!id) return std::move(id).error();
        auto key = r.optional_text(1);
        if (!key) return std::move(key).error();
        return OnRoster{std::move(*id), std::move(*key)};
      });
  if (!roster) co_return std::move(roster).error();
  for (const auto& mate : *roster) {
    if (mate.key && std::find(keys.begin(), keys.end(), *mate.key) != keys.end()) continue;
    // (One still on an active card stays: `retire_teammate` leaves it.)
    auto retired = retire_teammate(*conn, mate.id, now);
    if (!retired) co_return std::move(retired).error();
    if (*retired) changed = true;
  }
  co_return changed;
}

awaitable<Result<std::vector<types::Teammate>>> BoardService::synced_teammates(const std::string& project_id,
                                                                               bool wait) {
  auto owner = project_owner(project_id);
  if (!owner) co_return std::move(owner).error();
  auto lock = roster_lock(project_id);
  runtime::AsyncMutex::Guard guard;
  if (wait) {
    guard = co_await lock->lock();
  } else {
    guard = lock->try_lock();
  }
  if (guard.owns_lock()) {
    auto synced = co_await sync_roster_locked(project_id, *owner);
    if (!synced) co_return std::move(synced).error();
    guard.unlock();
  }
  co_return teammates(project_id);
}

Result<std::vector<types::Teammate>> BoardService::teammates(std::string_view project_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::move(conn).error();
  return teammates(*conn, project_id);
}

Result<std::vector<types::Teammate>> BoardService::teammates(db::Conn& conn, std::string_view project_id) {
  auto listed = conn.query(kListing, {db::Value(project_id)}, teammate_from_row);
  if (!listed) return std::move(listed).error();
  std::vector<types::Teammate> out = std::move(*listed);
  std::vector<Work> work(out.size());
  auto folded = conn.for_each_row(kRosterCards, {db::Value(project_id)},
                                  [&](const db::Row& r) { return fold_roster_card(r, out, work); });
  if (!folded) return std::move(folded).error();
  const auto& templates = role_catalogue();
  const bool engineering =
      std::any_of(out.begin(), out.end(), [](const types::Teammate& t) { return teams::is_engineering_role(t.role); });
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& t = out[i];
    t.done = work[i].done;
    t.state = !work[i].active ? "free" : work[i].needs_you ? "needs_you" : "working";
    t.role_name = teams::role_title(t.role, templates, engineering);
  }
  return out;
}

Result<types::Teammate> BoardService::teammate(std::string_view teammate_id) {
  std::optional<std::string> project_id;
  {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto row = conn->query_row("SELECT project_id FROM teammate WHERE id = ?1 AND removed_at IS NULL",
                               {db::Value(teammate_id)}, [](const db::Row& r) { return r.text(0); });
    if (!row) return std::move(row).error();
    project_id = std::move(*row);
  }
  if (!project_id) return sessions::not_found("teammate");
  auto list = teammates(*project_id);
  if (!list) return std::move(list).error();
  for (auto& t : *list)
    if (t.id == teammate_id) return std::move(t);
  return sessions::not_found("teammate");
}

std::optional<std::string> BoardService::teammate_config_key(std::string_view teammate_id) {
  auto conn = core_->db().lock();
  if (!conn) return std::nullopt;
  auto key = conn->query_row("SELECT config_key FROM teammate WHERE id = ?1", {db::Value(teammate_id)},
                             [](const db::Row& r) { return r.optional_text(0); });
  if (!key || !*key) return std::nullopt;
  return std::move(**key);
}

}  // namespace kelvo::board
