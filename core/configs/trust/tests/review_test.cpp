/*
 * Checks the review and the withheld view on configurations built in memory, with matching
 * approvals made by `fingerprint` and `trust_items` instead of fixed hashes. The cases cover a
 * configuration with nothing to approve, one never approved, one changed since its approval and
 * then restored, and approvals whose recorded items are empty. The last test checks which parts
 * remain usable in each state.
 */
#include "core/configs/trust/review.h"

#include <gtest/gtest.h>

#include "core/configs/trust/items.h"

namespace kelvo::configs::trust {
namespace {

using config::RepoConfig;

TEST(TrustReview, NoCommands) {
  RepoConfig config;
  config.ports.extra = 2;
  const ConfigTrust view = review(config, std::nullopt);
  EXPECT_EQ(view.status, "none");
  EXPECT_EQ(view.hash, std::nullopt);
  // True although nothing needs approval, because it reports only that no approval was passed.
  EXPECT_TRUE(view.first_time);
  EXPECT_TRUE(view.changes.empty());
  EXPECT_EQ(view.setup, std::nullopt);
}

TEST(TrustReview, FirstTimeListsNoChanges) {
  RepoConfig config;
  config.setup.script = "";
  // The copied file keeps the section from being empty, so `setup` is present in the review.
  config.setup.copy = {".env"};
  config.run["web"] = {.cmd = "npm start", .cwd = "app", .env = {{"PORT", "1"}}};
  config.env["SECRET"] = "value";
  config.agents["mine"] = {.args = {"-v"}, .cmd = "bot", .env = {{"K", "v"}}};
  const ConfigTrust view = review(config, std::nullopt);
  EXPECT_EQ(view.status, "needs_approval");
  EXPECT_EQ(view.hash, fingerprint(config));
  EXPECT_TRUE(view.first_time);
  EXPECT_TRUE(view.changes.empty());
  ASSERT_TRUE(view.setup.has_value());
  EXPECT_EQ(view.setup->script, std::nullopt);  // blank script shows as absent
  EXPECT_EQ(view.setup->copy, std::vector<std::string>{".env"});
  // Only the name `PORT` is expected; its value must not reach the review, and the same holds for
  // `SECRET` and `K` below.
  EXPECT_EQ(view.services, (std::vector<TrustService>{{"web", "npm start", "app", {"PORT"}}}));
  EXPECT_EQ(view.env, std::vector<std::string>{"SECRET"});
  EXPECT_EQ(view.agents, (std::vector<TrustAgent>{{"mine", "bot", {"-v"}, {"K"}}}));
}

TEST(TrustReview, ChangesSinceTheApproval) {
  RepoConfig approved;
  approved.env["OLD"] = "1";
  approved.env["KEEP"] = "1";
  approved.run["web"] = {.cmd = "a"};
  // The hash decides the state, while the items serve only to explain a mismatch. Dereferencing
  // the fingerprint relies on the configuration having at least one item.
  const Approval approval{*fingerprint(approved), trust_items(approved)};

  RepoConfig now = approved;
  now.env.erase("OLD");
  now.env["NEW"] = "1";
  now.run["web"].url = "http://x";  // not shown, still a change
  const ConfigTrust view = review(now, approval);
  EXPECT_EQ(view.status, "needs_approval");
  EXPECT_FALSE(view.first_time);
  // `env.KEEP` has the same digest on both sides and is not listed. `env.OLD` comes last although
  // it sorts before `run.web`, because removals are collected after the pass over the current
  // items.
  EXPECT_EQ(view.changes, (std::vector<ConfigChange>{
                              {"env.NEW", "added"}, {"run.web", "changed"}, {"env.OLD", "removed"}}));

  // Back to the approved content: trusted again, nothing listed.
  const ConfigTrust back = review(approved, approval);
  EXPECT_EQ(back.status, "trusted");
  EXPECT_TRUE(back.changes.empty());
}

TEST(TrustReview, UnusableRecordedItemsListEverythingAsAdded) {
  RepoConfig config;
  config.env["A"] = "1";
  config.setup.script = "x";
  // With no recorded items to compare against, each current item counts as added, even though an
  // approval exists.
  const Approval stale{"not the hash", {}};
  const ConfigTrust view = review(config, stale);
  EXPECT_EQ(view.changes, (std::vector<ConfigChange>{{"env.A", "added"}, {"setup", "added"}}));
  // A matching hash is trusted whatever the items say.
  EXPECT_EQ(review(config, Approval{*fingerprint(config), {}}).status, "trusted");
}

TEST(TrustView, WithholdsRunnablePartsOnlyWhileAwaitingApproval) {
  RepoConfig config;
  config.project.branch_prefix = "x/";
  config.ports.extra = 1;
  config.checks["lint"] = "make lint";
  config.setup.script = "make";
  config.teardown.script = "make clean";
  config.run["web"] = {.cmd = "serve"};
  config.env["A"] = "1";
  config.agents["mine"] = {.cmd = "bot"};

  const RepoConfig held = trusted_view(config, TrustState::NeedsApproval);
  EXPECT_EQ(held.setup, config::ScriptSection{});
  EXPECT_EQ(held.teardown, config::ScriptSection{});
  EXPECT_TRUE(held.run.empty());
  EXPECT_TRUE(held.env.empty());
  EXPECT_TRUE(held.agents.empty());
  EXPECT_EQ(held.project, config.project);
  EXPECT_EQ(held.ports, config.ports);
  EXPECT_EQ(held.checks, config.checks);

  EXPECT_EQ(trusted_view(config, TrustState::Trusted), config);
  // The configuration does have commands here: the view follows the state it is given and does not
  // work it out from the content.
  EXPECT_EQ(trusted_view(config, TrustState::None), config);
}

}  // namespace
}  // namespace kelvo::configs::trust
