// Adding, changing and removing one teammate of a registered repository:
// what lands in kelvo.toml and the teammate rows, and what a refusal
// leaves.
#include <thread>

#include "config/read_text_file.h"
#include "core/app/tests/fixture.h"
#include "core/board/board.h"

namespace kelvo::sessions::testing {
namespace {

using types::TeamMemberSpec;

// The content before any team exists. Tests compare against it to see that a refusal wrote nothing
// and that additions leave the existing text in place.
const std::string kHead = "[project]\nname = \"demo\"\n";

// Gives each test a registered repository whose kelvo.toml has no team yet. Changes go through the
// board service, and their effect is read back from both places they reach: the file through
// toml() and the rows through names(), mate_named() and knowledge().
class TeammatesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    repo_ = make_repo();
    write_file(repo_ / "kelvo.toml", kHead);
    pid_ = add(repo_).id;
  }

  board::BoardService& board() { return *app_->board; }

  // A team of the pool's first two names.
  void save_ada_ben() {
    // The entries carry no ids; saving derives them from the names, which is why later checks look
    // for "ada" and "ben".
    auto done = run(board().save_team(
        pid_, types::SaveTeam{{{.name = "Ada", .role = "lead"}, {.name = "Ben", .role = "developer"}}}, ""));
    ASSERT_TRUE(done) << done.error().message();
  }

  // An empty `pid` stands for the test's own project, and a name left out lets the service choose
  // one.
  Result<types::Teammate> create(const std::string& role, std::optional<std::string> name = std::nullopt,
                                 const std::string& pid = "") {
    return run(board().create_teammate(pid.empty() ? pid_ : pid, types::CreateTeammate{role, std::move(name)}, ""));
  }

  // A field left unset in the request stays as it is, while an empty text clears it where that is
  // allowed.
  Result<types::Teammate> update(const std::string& id, types::UpdateTeammate request) {
    return run(board().update_teammate(id, std::move(request), ""));
  }

  Result<void> remove(const std::string& id) { return run(board().remove_teammate(id, "")); }

  // Returns the first match, so it cannot tell apart teammates who share a name. Without a match
  // it records a failure and returns an empty teammate, and the test runs on.
  types::Teammate mate_named(const std::string& name) {
    auto list = board().teammates(pid_);
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (auto& t : *list)
        if (t.name == name) return t;
    ADD_FAILURE() << "no teammate " << name;
    return {};
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = board().teammates(pid_);
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (const auto& t : *list) out.push_back(t.name);
    return out;
  }

  // A read error comes back as text in angle brackets, so it shows up in the failed comparison
  // instead of ending the test.
  std::string toml() {
    auto t = config::read_text_file(repo_ / "kelvo.toml");
    return t ? *t : "<" + t.error().message() + ">";
  }

  // ASSERT_TRUE leaves just this helper: a failed statement marks the test as failed but does not
  // stop it. The connection is given back on return.
  void sql(const std::string& statement, const db::Params& params) {
    auto conn = db_->lock();
    auto done = conn->execute(statement, params);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::string knowledge(const std::string& id) {
    auto conn = db_->lock();
    auto k = conn->query_row("SELECT knowledge FROM teammate WHERE id = ?1", {db::Value(id)},
                             [](const db::Row& r) { return r.text(0); });
    return k && *k ? **k : "<none>";
  }

  fs::path repo_;
  std::string pid_;
};

TEST_F(TeammatesTest, CreateNamesTheNewTeammate) {
  save_ada_ben();
  // No name, or a blank one: the pool's first name no entry has.
  auto cleo = create("developer", "   ");
  ASSERT_TRUE(cleo) << cleo.error().message();
  EXPECT_EQ(cleo->name, "Cleo");
  EXPECT_EQ(cleo->role, "developer");
  // Ada, Ben and now Cleo are taken, so the next free pool name is Dev.
  auto dev = create("developer");
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->name, "Dev");

  // A given name is trimmed; a repeated one gives the newer teammate.
  auto ann = create("tester", "  Ann  ");
  ASSERT_TRUE(ann) << ann.error().message();
  EXPECT_EQ(ann->name, "Ann");
  auto ann2 = create("developer", "Ann");
  ASSERT_TRUE(ann2) << ann2.error().message();
  // Names may repeat but ids may not: the second Ann gets the entry id "ann-2", checked in the
  // file below.
  EXPECT_NE(ann2->id, ann->id);
  EXPECT_EQ(ann2->role, "developer");

  // New teammates go to the end, in the order they were added.
  EXPECT_EQ(names(), (std::vector<std::string>{"Ada", "Ben", "Cleo", "Dev", "Ann", "Ann"}));
  const std::string text = toml();
  EXPECT_EQ(text.substr(0, kHead.size()), kHead);
  for (const char* id : {"id = \"cleo\"", "id = \"dev\"", "id = \"ann\"", "id = \"ann-2\""})
    EXPECT_NE(text.find(id), std::string::npos) << id << "\n" << text;
}

TEST_F(TeammatesTest, CreateRefusalsChangeNothing) {
  // No team yet, or no such project.
  for (const std::string& pid : {std::string(), std::string("01ARZ3NDEKTSV4RRFFQ69G5FAV")}) {
    // In the first round the empty id makes create() fall back to the registered project, which
    // has no team yet; the second id belongs to no project. Both get the same refusal.
    auto none = create("developer", std::nullopt, pid);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_invalid());
    EXPECT_EQ(none.error().message(), "set up the project's team first");
  }
  EXPECT_EQ(toml(), kHead);

  save_ada_ben();
  const std::string before = toml();
  // The writer's refusals pass through unchanged.
  auto role = create("Developer");
  // Role names are case-sensitive: "developer" is accepted elsewhere in these tests.
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message(), "unknown role \"Developer\"");
  EXPECT_EQ(toml(), before);

  // Two saved teammates plus ten make twelve, the largest team allowed, so the next addition must
  // fail.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(create("developer")) << i;
  const std::string twelve = toml();
  auto full = create("developer");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "a team has at most 12 teammates");
  EXPECT_EQ(toml(), twelve);
  EXPECT_EQ(names().size(), 12u);
}

TEST_F(TeammatesTest, ConcurrentAdditionsBothLand) {
  save_ada_ben();
  // Both start as errors, so a result that was never assigned fails the checks below. Each thread
  // writes its own variable, and the joins come before the first read.
  Result<types::Teammate> first = Error("not run"), second = Error("not run");
  std::thread a([&] { first = create("developer"); });
  std::thread b([&] { second = create("tester"); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Each addition reads the list, picks a free name and writes the file. If the two overlapped,
  // both could pick Cleo and the later write could drop the earlier entry; whichever goes first,
  // the file must end with both cleo and dev.
  EXPECT_NE(first->name, second->name);
  const std::string text = toml();
  for (const char* id : {"id = \"ada\"", "id = \"ben\"", "id = \"cleo\"", "id = \"dev\""})
    EXPECT_NE(text.find(id), std::string::npos) << id << "\n" << text;
  EXPECT_EQ(names().size(), 4u);
}

TEST_F(TeammatesTest, UpdateRefusals) {
  save_ada_ben();
  const auto ben = mate_named("Ben");
  const std::string before = toml();
  // The folder and the token file really exist, so the climbing path and the folder case below are
  // refused for where and what they are, not because nothing is there.
  fs::create_directories(data_ / "uploads");
  write_file(data_ / "core.token", "token");
  const struct {
    types::UpdateTeammate request;
    std::string message;
  } cases[] = {
      {{.name = "  "}, "a teammate needs a name"},
      {{.name = ""}, "a teammate needs a name"},
      {{.knowledge = std::string(24001, 'k')}, "notes are too long"},
      {{.avatar = "/etc/hostname"}, "the photo must be an uploaded file"},
      {{.avatar = "uploads/me.png"}, "the photo must be an uploaded file"},
      // Names the uploads folder, then climbs out of it.
      {{.avatar = (data_ / "uploads/../core.token").string()}, "the photo must be an uploaded file"},
      {{.avatar = (data_ / "uploads").string()}, "the photo must be an uploaded file"},
  };
  for (const auto& c : cases) {
    auto done = update(ben.id, c.request);
    ASSERT_FALSE(done) << c.message;
    EXPECT_TRUE(done.error().is_invalid()) << c.message;
    EXPECT_EQ(done.error().message(), c.message);
    // Each refusal must come before the first write, so the file and the notes are checked after
    // every case.
    EXPECT_EQ(toml(), before) << c.message;
    EXPECT_EQ(knowledge(ben.id), "") << c.message;
  }
  // Accepted photos are copied below .kelvo, so its absence shows that no refused one was.
  EXPECT_FALSE(fs::exists(repo_ / ".kelvo"));
  EXPECT_TRUE(update("no-such-teammate", {}).error().is_not_found());

  // An entry deleted by hand: the notes step has run and stays.
  write_file(repo_ / "kelvo.toml", kHead + "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"lead\"\n");
  auto gone = update(ben.id, {.name = "Benny", .knowledge = "kept"});
  ASSERT_FALSE(gone);
  // The message uses the stored name and not the requested Benny, since the rename did not happen.
  EXPECT_EQ(gone.error().message(), "Ben isn't in kelvo.toml");
  EXPECT_EQ(knowledge(ben.id), "kept");
}

TEST_F(TeammatesTest, UpdateChangesTheEntry) {
  save_ada_ben();
  const auto ben = mate_named("Ben");

  // Notes only: the row, trimmed, kelvo.toml untouched, board_updated.
  const std::string before = toml();
  // Subscribed before the update, so the event it publishes is waiting when the receiver is
  // drained below.
  auto events = bus_->subscribe_since(std::nullopt);
  auto noted = update(ben.id, {.knowledge = "\n\n  likes tests  \n\n"});
  ASSERT_TRUE(noted) << noted.error().message();
  EXPECT_EQ(noted->knowledge, "likes tests");
  EXPECT_EQ(toml(), before);
  bool published = false;
  // try_recv does not wait: index 0 is a received event and any other result ends the loop. The
  // event must therefore be out by the time update() returns.
  for (auto r = events.receiver.try_recv(); r.index() == 0; r = events.receiver.try_recv())
    if (const auto* b = std::get_if<types::BoardUpdatedEvent>(&std::get<0>(r)->event); b && b->project_id == pid_)
      published = true;
  EXPECT_TRUE(published);
  // 24000 characters are the most that is accepted; UpdateRefusals shows 24001 being turned down.
  const std::string full(24000, 'k');
  EXPECT_EQ(update(ben.id, {.knowledge = full})->knowledge, full);
  // An empty request succeeds and changes nothing.
  auto same = update(ben.id, {});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->name, "Ben");
  EXPECT_EQ(toml(), before);

  // The entry's fields: trimmed, blank clears, the row keeps its id.
  auto changed = update(ben.id, {.name = "  Benny ", .strengths = "  parsers ", .agent = "codex", .model = "o3"});
  ASSERT_TRUE(changed) << changed.error().message();
  // A rename keeps the row, so whatever refers to the teammate by id still finds it.
  EXPECT_EQ(changed->id, ben.id);
  EXPECT_EQ(changed->name, "Benny");
  EXPECT_EQ(changed->strengths, "parsers");
  EXPECT_EQ(changed->agent, "codex");
  EXPECT_NE(toml().find("name = \"Benny\""), std::string::npos) << toml();
  auto cleared = update(ben.id, {.strengths = " ", .agent = "", .model = ""});
  ASSERT_TRUE(cleared) << cleared.error().message();
  // Without strengths of its own the row shows the role's.
  EXPECT_NE(cleared->strengths, "parsers");
  EXPECT_EQ(cleared->agent, std::nullopt);
  for (const char* gone : {"parsers", "codex", "o3"}) EXPECT_EQ(toml().find(gone), std::string::npos) << toml();

  // An uploaded photo is copied into the repository; "" takes it away.
  write_file(data_ / "uploads/me.png", "png");
  auto photo = update(ben.id, {.avatar = (data_ / "uploads/me.png").string()});
  ASSERT_TRUE(photo) << photo.error().message();
  // The teammate is called Benny by now, yet the copy is named ben.png: the file name follows the
  // entry's id, which a rename leaves alone.
  EXPECT_NE(toml().find("photo = \".kelvo/team/ben.png\""), std::string::npos) << toml();
  EXPECT_TRUE(photo->avatar.has_value());
  auto bare = update(ben.id, {.avatar = ""});
  ASSERT_TRUE(bare) << bare.error().message();
  // Clearing removes the whole key, not just its value.
  EXPECT_EQ(toml().find("photo"), std::string::npos) << toml();
  EXPECT_EQ(bare->avatar, std::nullopt);
}

TEST_F(TeammatesTest, Remove) {
  auto saved = run(board().save_team(pid_,
                                     types::SaveTeam{{{.name = "Ada", .role = "lead"},
                                                      {.name = "Max", .role = "developer"},
                                                      {.name = "Bo", .role = "tester"}}},
                                     ""));
  ASSERT_TRUE(saved) << saved.error().message();
  const auto max = mate_named("Max");

  // Working on a card: refused until the card is back in Ready.
  sql("INSERT INTO card(id, owner_ref, project_id, number, title, status, position, assignee, created_by, "
      "created_at, updated_at) VALUES ('01CARD1', '', ?1, 1, 't', 'active', 1, ?2, 'you', 0, 0)",
      {db::Value(pid_), db::Value(max.id)});
  // Taken after the card is inserted and before the attempt, so the comparison below covers the
  // refused removal alone.
  const std::string before = toml();
  auto working = remove(max.id);
  ASSERT_FALSE(working);
  EXPECT_EQ(working.error().message(), "Max is working on a card; move it back to Ready or approve it first");
  EXPECT_EQ(toml(), before);
  // Approved, not back in Ready: a Ready card would start, in the
  // background, for a teammate this test goes on to remove.
  sql("UPDATE card SET status = 'done' WHERE id = '01CARD1'", {});
  auto removed = remove(max.id);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(toml().find("Max"), std::string::npos) << toml();
  EXPECT_EQ(names(), (std::vector<std::string>{"Ada", "Bo"}));
  // The removed teammate can no longer be looked up by id either, not just in the list.
  EXPECT_TRUE(board().teammate(max.id).error().is_not_found());

  // An entry deleted by hand: the list is saved as it is, the row retired.
  const auto bo = mate_named("Bo");
  write_file(repo_ / "kelvo.toml", kHead + "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"lead\"\n");
  // Removal succeeds without an entry in the file, whereas an update of such a teammate is refused
  // with "isn't in kelvo.toml".
  ASSERT_TRUE(remove(bo.id));
  EXPECT_EQ(names(), (std::vector<std::string>{"Ada"}));

  // The last member stays; a row without a member id has no team to leave.
  const auto ada = mate_named("Ada");
  auto last = remove(ada.id);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "a team needs at least one teammate");
  // config_key ties the row to its entry in kelvo.toml. With it gone, the same removal is refused
  // for the missing team before the size of the team is considered.
  sql("UPDATE teammate SET config_key = NULL WHERE id = ?1", {db::Value(ada.id)});
  auto unkeyed = remove(ada.id);
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().message(), "set up the project's team first");
  EXPECT_TRUE(remove("no-such-teammate").error().is_not_found());
}

}  // namespace
}  // namespace kelvo::sessions::testing
