/*
 * Takes the commands in a repository's kelvo.toml through review and approval. Each test writes
 * the file first and then adds the repository as a project. The review gives a status and a
 * fingerprint, and approve_config has to be handed that fingerprint back. The approval is stored
 * in the key-value table under "config_trust:" plus the project id, which the tests read or fill
 * directly through db_.
 */
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "core/app/tests/fixture.h"
#include "config/load_repo.h"
#include "core/configs/trust/items.h"

namespace kelvo::sessions::testing {
namespace {

class TrustServiceTest : public ServiceTest {};

TEST_F(TrustServiceTest, ApprovingWithTheReviewedFingerprintOnly) {
  const fs::path repo = make_repo();
  // These are the two items that need approval, the setup script and MODE; the size check on the
  // stored record at the end counts them.
  write_file(repo / "kelvo.toml", "[setup]\nscript = \"pnpm install\"\n[env]\nMODE = \"dev\"\n");
  const types::Project p = add(repo);

  const trust::ConfigTrust review = app_->trust->config_trust(p.id).value();
  EXPECT_EQ(review.status, "needs_approval");
  EXPECT_TRUE(review.first_time);
  // Pinned as a literal because stored approvals hold this text: computing the fingerprint
  // differently would make them stop matching.
  EXPECT_EQ(review.hash, "63b46d8b64f4e6d60dd961d10e47a0672c33d3f0d2f06fdf6aa479e434baff9e");

  // A stale fingerprint, and the right one in upper case, are refused.
  std::string upper = *review.hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {std::string("0000"), upper}) {
    auto r = app_->trust->approve_config(p.id, wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_conflict());
    EXPECT_EQ(r.error().message(), "kelvo.toml changed since you reviewed it; review it again");
  }
  EXPECT_EQ(app_->configs->stored_approval(p.id), std::nullopt);

  // Approval publishes the change for the project and each live session.
  const types::Session a = create({.project_id = p.id, .prompt = "a", .agent = "shell"});
  const types::Session b = create({.project_id = p.id, .prompt = "b", .agent = "shell"});
  // Subscribed after both sessions exist and before the approval, since kinds[0] below has to be
  // the approval's own first event.
  auto sub = bus_->subscribe_since(std::nullopt);
  const types::Project approved = app_->trust->approve_config(p.id, *review.hash).value();
  EXPECT_EQ(approved.trust, "trusted");
  // Other events of the two sessions may interleave; the approval's own
  // come first for the project, then one for each of its live sessions.
  std::vector<std::string> kinds;
  std::set<std::string> updated;
  for (;;) {
    auto r = sub.receiver.try_recv();
    // Index 0 holds an event; any other result ends the loop, so the approval's events must be
    // queued by the time approve_config returns.
    if (r.index() != 0) break;
    const types::Event& e = std::get<0>(r)->event;
    kinds.emplace_back(types::event_type(e));
    // A set, so repeated updates of one session count once: the test asks for at least one per
    // session.
    if (const auto* u = std::get_if<types::SessionUpdatedEvent>(&e)) updated.insert(u->session.id);
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "projects_changed");
  EXPECT_EQ(updated, (std::set<std::string>{a.id, b.id}));

  const auto stored = db_->kv_get("config_trust:" + p.id).value().value();
  EXPECT_EQ(stored.at("hash").as_string(), *review.hash);
  EXPECT_EQ(stored.at("items").as_object().size(), 2u);
  EXPECT_TRUE(stored.at("approved_at").is_int64());
}

TEST_F(TrustServiceTest, NothingToApprove) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[project]\nname = \"n\"\n[ports]\nextra = 2\n");
  const types::Project p = add(repo);
  EXPECT_EQ(p.trust, "none");
  const trust::ConfigTrust review = app_->trust->config_trust(p.id).value();
  EXPECT_EQ(review.status, "none");
  EXPECT_EQ(review.hash, std::nullopt);
  // Without a fingerprint no text can match, and the refusal is not a conflict because reviewing
  // again would not help.
  auto r = app_->trust->approve_config(p.id, "anything");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_conflict());
  EXPECT_EQ(r.error().message(), "kelvo.toml has no commands to approve");
  // Succeeds without writing a record, as the next line confirms.
  EXPECT_TRUE(app_->configs->record_approval(p.id, p.root_path));
  EXPECT_EQ(db_->kv_get("config_trust:" + p.id).value(), std::nullopt);

  auto missing = app_->trust->config_trust("01NOPE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(TrustServiceTest, UnusableRecordsCountAsAbsent) {
  const fs::path repo = make_repo();
  write_file(repo / "kelvo.toml", "[env]\nA = \"1\"\n");
  const types::Project p = add(repo);
  const std::string fp = *trust::fingerprint(trust::trust_items(config::load_repo(repo).config));
  // All three are valid JSON but give no hash as text: an array, a number as the hash, and a bare
  // string.
  for (const char* stored : {R"([1])", R"({"hash":5})", R"("x")"}) {
    ASSERT_TRUE(db_->kv_set("config_trust:" + p.id, boost::json::parse(stored)));
    EXPECT_EQ(app_->projects->project(p.id)->trust, "needs_approval") << stored;
    EXPECT_TRUE(app_->trust->config_trust(p.id)->first_time) << stored;
  }
  // Only the hash decides: it matches, so the project is trusted although "items" is a number
  // instead of an object.
  ASSERT_TRUE(db_->kv_set("config_trust:" + p.id, boost::json::parse(R"({"hash":")" + fp + R"(","items":3})")));
  EXPECT_EQ(app_->projects->project(p.id)->trust, "trusted");
}

}  // namespace
}  // namespace kelvo::sessions::testing
