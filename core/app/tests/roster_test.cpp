// The teammate roster mirrored from `[team]` of a registered repository's
// kelvo.toml, with the live state read from cards and sessions.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/app/tests/fixture.h"
#include "core/board/board.h"
#include "core/board/photos.h"
#include "core/teams/teams.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

// Fixture for the roster tests. A test writes kelvo.toml into a fresh repository, runs sync(),
// then looks at the result through the board service or straight in the database. A new fixture is
// built for every test, so pid_, the files and the card counter start over each time.
class RosterTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_ = make_repo();
    pid_ = add(repo_).id;
  }

  board::BoardService& board() { return *app_->board; }

  void write_team(const std::string& toml) { write_file(repo_ / "kelvo.toml", toml); }

  // The assertion leaves only this helper, not the calling test: after a failed sync the test is
  // marked failed but runs on with the roster as it was.
  void sync() {
    auto done = run(board().sync_roster(pid_, ""));
    ASSERT_TRUE(done) << done.error().message();
  }

  // Reads the roster afresh on each call. An error is recorded as a test failure and answered with
  // an empty list, so callers can index or loop without checking a result, as long as they assert
  // the size first.
  std::vector<types::Teammate> mates() {
    auto list = board().teammates(pid_);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<types::Teammate>{};
  }

  static std::vector<std::string> names(const std::vector<types::Teammate>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.name);
    return out;
  }

  // Takes the first teammate of that name from a new read, so the state is current at the time of
  // the call; a value kept from an earlier call does not follow later syncs. An unknown name
  // records a failure and gives a blank teammate.
  types::Teammate mate_named(const std::string& name) {
    for (auto& t : mates())
      if (t.name == name) return t;
    ADD_FAILURE() << "no teammate " << name;
    return {};
  }

  // Expected names, colours and summaries are taken from the templates themselves, so rewording a
  // template does not break these tests.
  static types::RoleTemplate role(const std::string& id) {
    for (auto& r : teams::role_templates())
      if (r.id == id) return r;
    ADD_FAILURE() << "no role " << id;
    return {};
  }

  // A card of the project stored straight in the database.
  std::string insert_card(const std::string& status, const std::optional<std::string>& assignee,
                          const std::optional<std::string>& blocked = std::nullopt,
                          const std::optional<std::string>& session = std::nullopt) {
    // The counter serves both as id suffix and as card number: the first card is 01CARD1 with
    // number 1, the second 01CARD2 with number 2.
    const std::string id = "01CARD" + std::to_string(++cards_);
    auto conn = db_->lock();
    // Values are bound by position, with session (?6) ahead of blocked (?7), the reverse of the
    // parameter order of this helper. The times are stored as 0, so a test that needs one card to
    // be later than another has to set updated_at itself.
    auto put = conn->execute(
        "INSERT INTO card(id, owner_ref, project_id, number, title, status, position, assignee, session_id, "
        "blocked, created_by, created_at, updated_at) VALUES (?1, '', ?2, ?3, 't', ?4, 1, ?5, ?6, ?7, 'you', 0, 0)",
        {db::Value(id), db::Value(pid_), db::Value(cards_), db::Value(status), db::Value(assignee),
         db::Value(session), db::Value(blocked)});
    EXPECT_TRUE(put) << put.error().message();
    return id;
  }

  void sql(const std::string& statement, const db::Params& params) {
    auto conn = db_->lock();
    auto done = conn->execute(statement, params);
    EXPECT_TRUE(done) << done.error().message();
  }

  // Runs a query that takes one id and returns one text column. Two layers of optional are folded
  // into one: a NULL column and a row that does not exist both come back as nullopt.
  std::optional<std::string> column(const std::string& query, const std::string& id) {
    auto conn = db_->lock();
    auto row = conn->query_row(query, {db::Value(id)}, [](const db::Row& r) { return r.optional_text(0); });
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? **row : std::nullopt;
  }

  fs::path repo_;
  std::string pid_;
  int cards_ = 0;
};

// A lead, a developer and a role without a template, the lead not first.
const std::string kAda = "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"developer\"\n";
const std::string kDee = "[[team.members]]\nid = \"dee\"\nname = \"Dee\"\nrole = \"designer\"\n";
const std::string kLou = "[[team.members]]\nid = \"lou\"\nname = \"Lou\"\nrole = \"lead\"\n";
// Globals of one file are initialised in order of definition, so this must stay below the three
// strings it joins. In file order the members are Ada, Dee, Lou.
const std::string kTeam = kAda + kDee + kLou;

TEST_F(RosterTest, MirrorsTheTeamLeadFirst) {
  write_team(kTeam);
  sync();
  const auto list = mates();
  // The lead moves from last to first while the others keep their file order: Ada, Dee, Lou
  // becomes Lou, Ada, Dee.
  ASSERT_EQ(names(list), (std::vector<std::string>{"Lou", "Ada", "Dee"}));
  EXPECT_EQ(list[0].role_name, "CTO");  // a developer is on the team
  EXPECT_EQ(list[0].color, role("lead").color);
  EXPECT_EQ(list[1].role_name, role("developer").name);
  EXPECT_EQ(list[1].color, role("developer").color);
  EXPECT_EQ(list[1].strengths, role("developer").summary);  // no strengths key: the role's summary
  // A role without a template falls back to the role text from the file as its name, to colour 8
  // and to empty strengths.
  EXPECT_EQ(list[2].role_name, "designer");
  EXPECT_EQ(list[2].color, 8);
  EXPECT_EQ(list[2].strengths, "");
  for (const auto& t : list) {
    EXPECT_EQ(t.state, "free") << t.name;
    EXPECT_EQ(t.project_id, pid_);
    EXPECT_FALSE(t.card_id);
    EXPECT_FALSE(t.avatar);
  }
  // The row's own id differs in purpose from the id in the file: the latter is kept as the config
  // key, by which a later sync finds the row again.
  EXPECT_EQ(board().teammate_config_key(list[1].id), "ada");
  // Another sync changes nothing.
  sync();
  EXPECT_EQ(mates().size(), 3u);

  auto one = board().teammate(list[1].id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "Ada");
  EXPECT_EQ(one->role_name, role("developer").name);
  auto none = board().teammate("nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "teammate not found");
  EXPECT_TRUE(none.error().is_not_found());
}

// The counterpart of the "CTO" title above: a docs member has a template too but does not count as
// an engineer, so the lead keeps the plain template name.
TEST_F(RosterTest, LeadIsNamedAfterItsTemplateWithoutEngineers) {
  write_team(kLou + "[[team.members]]\nid = \"di\"\nname = \"Di\"\nrole = \"docs\"\n");
  sync();
  EXPECT_EQ(mate_named("Lou").role_name, role("lead").name);
}

TEST_F(RosterTest, RemovedMemberRetiresAndComesBackAsTheSameRow) {
  write_team(kTeam);
  sync();
  const auto ada = mate_named("Ada");
  // Knowledge has no key in the file, so finding it again after the member returns proves that the
  // old row was revived and not replaced by a new one.
  sql("UPDATE teammate SET knowledge = '- likes tests' WHERE id = ?1", {db::Value(ada.id)});
  const auto backlog = insert_card("backlog", ada.id);
  const auto ready = insert_card("ready", ada.id);
  const auto review = insert_card("review", ada.id);

  write_team(kDee + kLou);
  sync();
  EXPECT_EQ(names(mates()), (std::vector<std::string>{"Lou", "Dee"}));
  EXPECT_EQ(mate_named("Lou").role_name, role("lead").name);  // no engineer left
  EXPECT_FALSE(board().teammate(ada.id));
  // Retiring frees cards on which work has not begun, here backlog and ready. The card in review
  // keeps its assignee, although that teammate can no longer be looked up.
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", backlog), std::nullopt);
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", ready), std::nullopt);
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", review), ada.id);

  write_team(kTeam);
  sync();
  const auto back = mate_named("Ada");
  EXPECT_EQ(back.id, ada.id);
  EXPECT_EQ(back.knowledge, "- likes tests");
  EXPECT_EQ(mates().size(), 3u);
}

// Retiring a teammate and freeing its waiting cards go together: a
// teammate retired with cards still pinned to it would hold them where no
// dispatch reaches them.
TEST_F(RosterTest, RetirementIsUndoneWhenItsCardsCannotBeFreed) {
  write_team(kTeam);
  sync();
  const auto ada = mate_named("Ada");
  const auto backlog = insert_card("backlog", ada.id);
  {
    // The inner block gives the connection lock back before the sync below does its own database
    // work.
    auto conn = db_->lock();
    // The trigger makes any update of a card's assignee fail, so the sync breaks at the step that
    // frees the cards.
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER no_unassign BEFORE UPDATE OF assignee ON card "
                                    "BEGIN SELECT RAISE(ABORT, 'cards are stuck'); END;"));
  }
  write_team(kDee + kLou);
  auto failed = run(board().sync_roster(pid_, ""));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("cards are stuck"), std::string::npos) << failed.error().message();
  // Ada is still listed, so her retirement was rolled back together with the failed card update.
  EXPECT_EQ(mate_named("Ada").id, ada.id);
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute_batch("DROP TRIGGER no_unassign;"));
  }
  // The file has not been touched since the failed sync. That this one retires Ada shows that a
  // failure does not leave the file marked as already handled.
  sync();
  EXPECT_FALSE(board().teammate(ada.id));
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", backlog), std::nullopt);
}

TEST_F(RosterTest, MemberOnAnActiveCardStaysUntilTheCardMoves) {
  write_team(kTeam);
  sync();
  const auto ada = mate_named("Ada");
  const auto active = insert_card("active", ada.id);
  const auto waiting = insert_card("backlog", ada.id);
  write_team(kLou);
  sync();
  // Dee and Ada are both gone from the file. Dee has no card and retires at once; Ada is held by
  // her active card, and her backlog card stays assigned with her.
  EXPECT_EQ(names(mates()), (std::vector<std::string>{"Lou", "Ada"}));
  EXPECT_EQ(mate_named("Ada").state, "working");
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", waiting), ada.id);

  // Only the card changes here, not the file, so a sync has to reconsider a held member even when
  // kelvo.toml is the same as last time.
  sql("UPDATE card SET status = 'done' WHERE id = ?1", {db::Value(active)});
  sync();
  EXPECT_EQ(names(mates()), (std::vector<std::string>{"Lou"}));
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", waiting), std::nullopt);
  EXPECT_EQ(column("SELECT assignee FROM card WHERE id = ?1", active), ada.id);  // done cards keep theirs
}

// Keys for members without a usable id come from the lowercased name, and a blank id counts as
// missing. A key already taken gets a number: the second Zed becomes zed-2, and the member that
// states the id abe becomes abe-2 because the earlier Abe already holds it.
TEST_F(RosterTest, MembersWithoutOrWithRepeatedIdsGetRowsOfTheirOwnInFileOrder) {
  write_team("[[team.members]]\nname = \"Zed\"\nrole = \"developer\"\n"
             "[[team.members]]\nid = \"  \"\nname = \"Abe\"\nrole = \"developer\"\n"
             "[[team.members]]\nname = \"Zed\"\nrole = \"tester\"\n"
             "[[team.members]]\nid = \"abe\"\nname = \"Other Abe\"\nrole = \"tester\"\n");
  sync();
  const auto list = mates();
  ASSERT_EQ(names(list), (std::vector<std::string>{"Zed", "Abe", "Zed", "Other Abe"}));
  std::vector<std::optional<std::string>> keys;
  for (const auto& t : list) keys.push_back(board().teammate_config_key(t.id));
  EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{"zed", "abe", "zed-2", "abe-2"}));

  auto specs = run(board().team_specs(pid_));
  ASSERT_TRUE(specs) << specs.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *specs) ids.push_back(s.id);
  // The specs must use the same keys as the roster rows, or the two could not be matched up.
  EXPECT_EQ(ids, (std::vector<std::string>{"zed", "abe", "zed-2", "abe-2"}));
  // The derived keys come out the same on a second run, so the four rows are found again and not
  // doubled to eight.
  sync();
  EXPECT_EQ(mates().size(), 4u);
}

// A file that does not parse, is empty, has no team or is missing gives a successful sync that
// retires nobody. Otherwise a half-saved edit would clear the roster and unassign its cards.
TEST_F(RosterTest, BrokenOrEmptiedTeamKeepsTheTeammates) {
  write_team(kTeam);
  sync();
  for (const std::string text : {"[[team.members]\nid = ", "", "[project]\nname = \"x\"\n"}) {
    write_team(text);
    sync();
    EXPECT_EQ(mates().size(), 3u) << text;
    auto team = run(board().team_config(pid_));
    ASSERT_TRUE(team);
    EXPECT_TRUE(team->members.empty());
  }
  fs::remove(repo_ / "kelvo.toml");
  sync();
  EXPECT_EQ(mates().size(), 3u);
}

// Rows are matched by the id in the file, so a new role updates the same row: colour and strengths
// are taken from the new template, while the notes and creation time stay.
TEST_F(RosterTest, RoleChangeKeepsTheRowAndItsNotes) {
  write_team("[[team.members]]\nid = \"bo\"\nname = \"Bo\"\nrole = \"backend\"\n");
  sync();
  const auto bo = mate_named("Bo");
  sql("UPDATE teammate SET knowledge = 'notes' WHERE id = ?1", {db::Value(bo.id)});
  write_team("[[team.members]]\nid = \"bo\"\nname = \"Bo\"\nrole = \"docs\"\n");
  sync();
  const auto docs = mate_named("Bo");
  EXPECT_EQ(docs.id, bo.id);
  EXPECT_EQ(docs.knowledge, "notes");
  EXPECT_EQ(docs.color, role("docs").color);
  EXPECT_EQ(docs.strengths, role("docs").summary);
  EXPECT_EQ(docs.created_at, bo.created_at);
}

TEST_F(RosterTest, MissingProjectIsNotFound) {
  auto synced = run(board().sync_roster("nope", ""));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "project not found");
  auto specs = run(board().team_specs("nope"));
  ASSERT_FALSE(specs);
  EXPECT_TRUE(specs.error().is_not_found());
}

// Four members, each with a photo of another kind: a regular file, a link leading out of the
// repository, a named pipe and a file that is too large. Only the first may yield an avatar, and
// the sync as a whole still succeeds.
TEST_F(RosterTest, PhotosAreCopiedPrivatelyOnlyFromInsideTheRepository) {
  fs::create_directories(repo_ / ".kelvo/team");
  write_file(repo_ / ".kelvo/team/a.PNG", "png bytes");
  write_file(tmp_.path() / "id_ed25519.png", "secret");
  fs::create_symlink(tmp_.path() / "id_ed25519.png", repo_ / ".kelvo/team/out.png");
  // Opening a named pipe for reading normally blocks until a writer appears, so a sync that simply
  // opened it would hang here.
  ASSERT_EQ(::mkfifo((repo_ / ".kelvo/team/fifo.png").c_str(), 0600), 0);
  // One byte over the limit, the smallest size that must be refused.
  write_file(repo_ / ".kelvo/team/big.png", std::string(board::kMaxPhotoBytes + 1, 'x'));
  struct Case {
    std::string id, photo;
    bool avatar;
  };
  const Case cases[] = {
      {"zoe", ".kelvo/team/a.PNG", true},
      {"out", ".kelvo/team/out.png", false},
      {"fifo", ".kelvo/team/fifo.png", false},
      {"big", ".kelvo/team/big.png", false},
  };
  std::string toml;
  for (const auto& c : cases)
    toml += "[[team.members]]\nid = \"" + c.id + "\"\nname = \"" + c.id + "\"\nrole = \"developer\"\nphoto = \"" +
            c.photo + "\"\n";
  write_team(toml);
  sync();
  const fs::path folder = data_ / "uploads" / ("team-" + pid_);
  for (const auto& c : cases) {
    const auto t = mate_named(c.id);
    EXPECT_EQ(t.avatar.has_value(), c.avatar) << c.id;
  }
  // The copy is named after the member's key with the extension in lower case: a.PNG of zoe
  // becomes zoe.png.
  EXPECT_EQ(mate_named("zoe").avatar, (folder / "zoe.png").string());
  EXPECT_EQ(read_file(folder / "zoe.png"), "png bytes");
  EXPECT_EQ(fs::status(folder / "zoe.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // One entry in the folder means that the refused photos left nothing behind, not even a partial
  // copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // The specs keep a photo only when it names a regular file inside.
  auto specs = run(board().team_specs(pid_));
  ASSERT_TRUE(specs) << specs.error().message();
  ASSERT_EQ(specs->size(), 4u);
  EXPECT_EQ((*specs)[0].photo, ".kelvo/team/a.PNG");
  EXPECT_FALSE((*specs)[1].photo);
  EXPECT_FALSE((*specs)[2].photo);
  // The size limit applies to the copy made for the avatar, not to the specs, so the large file
  // keeps its path here.
  EXPECT_EQ((*specs)[3].photo, ".kelvo/team/big.png");
}

// Whatever a read spares when nothing changed, each change the board shows
// appears in the very next read: the files are dated back, so their times
// alone must tell every change.
TEST_F(RosterTest, EveryChangeShowsInTheNextRead) {
  // The minutes shrink from 60 down to 20 over the test, so successive writes of a file get
  // different, rising times although all of them lie in the past.
  const auto put = [](const fs::path& file, const std::string& text, int minutes_ago) {
    write_file(file, text);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  };
  const auto ada_as = [](const std::string& name) {
    return "[[team.members]]\nid = \"ada\"\nname = \"" + name +
           "\"\nrole = \"developer\"\nphoto = \".kelvo/team/ada.png\"\n";
  };
  const std::string ada = ada_as("Ada");
  fs::create_directories(repo_ / ".kelvo/team");
  put(repo_ / ".kelvo/team/ada.png", "first", 60);
  put(repo_ / "kelvo.toml", ada + kLou, 60);
  // What the test calls a read: a sync followed by loading the board, so changes in files and in
  // the database both have to get through.
  const auto read = [&] {
    sync();
    auto view = run(board().board(pid_));
    EXPECT_TRUE(view) << view.error().message();
    return view ? *view : types::Board{};
  };
  // The first read creates the rows, which gives Ada the id that the card and the checks below
  // rely on.
  read();
  const std::string ada_id = mate_named("Ada").id;
  const auto session = stored_chat_session(pid_, "running");
  insert_card("active", ada_id, std::nullopt, session);
  const fs::path copy = data_ / "uploads" / ("team-" + pid_) / "ada.png";
  const auto mate = [&](const types::Board& b, const std::string& id) {
    for (const auto& t : b.teammates)
      if (t.id == id) return t;
    return types::Teammate{};
  };
  const auto named = [](const types::Board& b, const std::string& name) {
    return std::any_of(b.teammates.begin(), b.teammates.end(), [&](const auto& t) { return t.name == name; });
  };
  // One step of the test: make carries out a change and shows tells whether the next board
  // reflects it.
  struct Case {
    std::string change;
    std::function<void()> make;
    std::function<bool(const types::Board&)> shows;
  };
  // The steps share one repository and build on each other, so their order matters. The name "Ada
  // L" expected near the end was set by the edit step, and the copy's text "third" comes from the
  // rewrite before it.
  const Case cases[] = {
      {"a card written",
       [&] { ASSERT_TRUE(board().create_card(pid_, {.title = "Write the docs"}, "you", "")); },
       [](const types::Board& b) {
         return std::any_of(b.cards.begin(), b.cards.end(), [](const auto& c) { return c.title == "Write the docs"; });
       }},
      {"a teammate added to the file", [&] { put(repo_ / "kelvo.toml", ada + kLou + kDee, 50); },
       [&](const types::Board& b) { return named(b, "Dee"); }},
      {"a teammate edited in the file",
       [&] { put(repo_ / "kelvo.toml", ada_as("Ada L") + kLou, 40); },
       [&](const types::Board& b) { return mate(b, ada_id).name == "Ada L"; }},
      {"a photo changed", [&] { put(repo_ / ".kelvo/team/ada.png", "second", 30); },
       [&](const types::Board& b) { return mate(b, ada_id).avatar == copy.string() && read_file(copy) == "second"; }},
      {"a photo removed", [&] { fs::remove(repo_ / ".kelvo/team/ada.png"); },
       [&](const types::Board& b) { return !mate(b, ada_id).avatar; }},
      {"a photo back", [&] { put(repo_ / ".kelvo/team/ada.png", "third", 20); },
       [&](const types::Board& b) { return mate(b, ada_id).avatar == copy.string() && read_file(copy) == "third"; }},
      // Rewritten in place with as many bytes: only the file's own times
      // tell, the folder's stay.
      {"a photo rewritten keeping its size and time",
       [&] {
         // Both texts are five bytes long and the modification time is put back, so neither size
         // nor that time differs. What still moves is the file's status change time, which
         // last_write_time cannot set.
         const auto at = fs::last_write_time(repo_ / ".kelvo/team/ada.png");
         write_file(repo_ / ".kelvo/team/ada.png", "THIRD");
         fs::last_write_time(repo_ / ".kelvo/team/ada.png", at);
       },
       [&](const types::Board& b) { return mate(b, ada_id).avatar && read_file(copy) == "THIRD"; }},
      {"a photo rewritten within the same second",
       [&] {
         // The time moves by a single nanosecond, so a comparison in whole seconds would miss the
         // rewrite.
         const auto at = fs::last_write_time(repo_ / ".kelvo/team/ada.png");
         write_file(repo_ / ".kelvo/team/ada.png", "third");
         fs::last_write_time(repo_ / ".kelvo/team/ada.png", at + std::chrono::nanoseconds(1));
       },
       [&](const types::Board& b) { return mate(b, ada_id).avatar && read_file(copy) == "third"; }},
      {"a photo's copy removed", [&] { fs::remove(copy); },
       [&](const types::Board& b) { return mate(b, ada_id).avatar && fs::exists(copy); }},
      {"a photo's copy replaced",
       [&] {
         // Renaming puts a different file under the copy's name, while the photo in the repository
         // stays as it was. The sync has to notice this from the copy's side and restore "third".
         write_file(copy.parent_path() / "other", "other");
         fs::rename(copy.parent_path() / "other", copy);
       },
       [&](const types::Board& b) { return mate(b, ada_id).avatar && read_file(copy) == "third"; }},
      // The roster's rows are the file's: a row written since the last
      // read, by the core or by another program, is written back.
      {"a teammate's row written",
       [&] { sql("UPDATE teammate SET name = 'Someone' WHERE id = ?1", {db::Value(ada_id)}); },
       [&](const types::Board& b) { return mate(b, ada_id).name == "Ada L"; }},
      {"a teammate's row written by another program",
       [&] {
         // A connection of its own, outside db_, so the write does not pass through the service
         // and a sync cannot rely on having been told of it.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open((data_ / "kelvo.db").c_str(), &other), SQLITE_OK);
         const std::string update = "UPDATE teammate SET name = 'Someone' WHERE id = '" + ada_id + "'";
         EXPECT_EQ(sqlite3_exec(other, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       },
       [&](const types::Board& b) { return mate(b, ada_id).name == "Ada L"; }},
      {"a card's session waiting for the owner",
       [&] { sql("UPDATE session SET status = 'waiting_for_input' WHERE id = ?1", {db::Value(session)}); },
       [&](const types::Board& b) { return mate(b, ada_id).state == "needs_you"; }},
  };
  for (const auto& c : cases) {
    // The copies' folder too is dated back, as one is that has not changed
    // for a while; its stamp then stands for every copy in it.
    if (fs::exists(copy.parent_path()))
      fs::last_write_time(copy.parent_path(), fs::file_time_type::clock::now() - std::chrono::minutes(10));
    const auto before = read();
    // Two reads in a row must give the same JSON. This shows that an idle sync alters nothing on
    // the board, and it makes sure the change that follows meets a settled state, where work may
    // be skipped.
    EXPECT_EQ(json::to_string(read()), json::to_string(before)) << "nothing changed before " << c.change;
    c.make();
    EXPECT_TRUE(c.shows(read())) << c.change;
  }
}

TEST_F(RosterTest, ConcurrentSyncsInsertANewMemberOnce) {
  write_team(kTeam);
  // The first three members are stored beforehand, so the two threads compete only over inserting
  // the new one.
  sync();
  write_team(kTeam + "[[team.members]]\nid = \"new\"\nname = \"New\"\nrole = \"tester\"\n");
  // Each thread writes its own result, and both are read after the joins, so they need no lock.
  Result<void> first = ok(), second = ok();
  std::thread a([&] { first = run(board().sync_roster(pid_, "")); });
  std::thread b([&] { second = run(board().sync_roster(pid_, "")); });
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto conn = db_->lock();
  // Counted in the table itself and without a filter, so a second row would show even if the
  // roster did not list it.
  auto rows = conn->query_row("SELECT COUNT(*) FROM teammate WHERE config_key = 'new'", {},
                              [](const db::Row& r) { return r.int64(0); });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 1);
}

TEST_F(RosterTest, StateComesFromTheActiveCardAndItsSession) {
  write_team(kTeam);
  sync();
  const auto running = stored_chat_session(pid_, "running");
  const auto waiting = stored_chat_session(pid_, "waiting_for_input");
  struct Case {
    std::string name;
    std::optional<std::string> blocked, session;
    std::string state;
  };
  // A blocked card asks for the owner even while its session runs, as with Dee; a waiting session
  // does so without any block, as with Lou.
  const Case cases[] = {
      {"Ada", std::nullopt, running, "working"},
      {"Dee", "which colour?", running, "needs_you"},
      {"Lou", std::nullopt, waiting, "needs_you"},
  };
  for (const auto& c : cases) insert_card("active", mate_named(c.name).id, c.blocked, c.session);
  for (const auto& c : cases) {
    const auto t = mate_named(c.name);
    EXPECT_EQ(t.state, c.state) << c.name;
    EXPECT_TRUE(t.card_id) << c.name;
  }
  // The latest active card counts; one without a session is worked on.
  const auto ada = mate_named("Ada");
  // Cards are stored with updated_at 0, so the order is set by hand: 5 for the old card, 9 for the
  // new one, which therefore becomes the teammate's card.
  sql("UPDATE card SET updated_at = 5 WHERE id = ?1", {db::Value(*ada.card_id)});
  const auto newer = insert_card("active", ada.id);
  sql("UPDATE card SET updated_at = 9 WHERE id = ?1", {db::Value(newer)});
  EXPECT_EQ(mate_named("Ada").card_id, newer);
  EXPECT_EQ(mate_named("Ada").state, "working");
  insert_card("done", ada.id);
  const auto archived = insert_card("done", ada.id);
  sql("UPDATE card SET archived_at = 1 WHERE id = ?1", {db::Value(archived)});
  // Of the two done cards one is archived and not counted, and the active cards do not count
  // either, which leaves 1.
  EXPECT_EQ(mate_named("Ada").done, 1u);
}

TEST_F(RosterTest, SessionCardAndLead) {
  write_team(kTeam);
  sync();
  const auto lou = mate_named("Lou");
  const auto ada = mate_named("Ada");
  const auto lead_chat = stored_chat_session(pid_, "idle");
  const auto other_chat = stored_chat_session(pid_, "idle");
  const auto card_session = stored_chat_session(pid_, "running");
  const auto plain = stored_chat_session(pid_, "idle");
  const auto card = insert_card("active", ada.id, std::nullopt, card_session);
  // Sets up the kinds of session to tell apart: a chat with the lead, a chat with another
  // teammate, a session working on a card, and one tied to nobody.
  sql("UPDATE session SET teammate_id = ?1 WHERE id = ?2", {db::Value(lou.id), db::Value(lead_chat)});
  sql("UPDATE session SET teammate_id = ?1 WHERE id = ?2", {db::Value(ada.id), db::Value(other_chat)});
  sql("UPDATE session SET teammate_id = ?1, card_id = ?2 WHERE id = ?3",
      {db::Value(ada.id), db::Value(card), db::Value(card_session)});

  const auto lead = board().session_lead(lead_chat);
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->id, lou.id);
  EXPECT_EQ(lead->role_name, "CTO");
  EXPECT_FALSE(board().session_lead(other_chat));    // not a lead
  EXPECT_FALSE(board().session_lead(card_session));  // a card session
  EXPECT_FALSE(board().session_lead(plain));
  EXPECT_FALSE(board().session_lead("nope"));
  EXPECT_FALSE(board().session_card(lead_chat));
  EXPECT_FALSE(board().session_card(plain));
  EXPECT_FALSE(board().session_card("nope"));

  // A removed lead is no lead.
  write_team(kAda);
  sync();
  // The session row still names Lou, so the answer depends on the current roster and not just on
  // the stored teammate id.
  EXPECT_FALSE(board().session_lead(lead_chat));

  // Ada stayed in the file, so her card session is unaffected by the lead's removal and still
  // yields both the card and the teammate with her live state.
  const auto work = board().session_card(card_session);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->card.id, card);
  EXPECT_EQ(work->teammate.id, ada.id);
  EXPECT_EQ(work->teammate.state, "working");
}

}  // namespace
}  // namespace kelvo::sessions::testing
