// The lead chat and card assistance through the board service, on real
// projects with the fake Claude Code answering by the rules of each test.
#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/app/tests/fixture.h"
#include "core/board/board.h"
#include "core/time/clock.h"
#include "core/usage/usage.h"

namespace kelvo::sessions::testing {
namespace {

// Gives each test a project of its own and a fake whose answers can be changed midway. Teammates
// are written straight to the database, while the cards and chats go through the board service,
// which finishes assists in the background; hence the helpers that wait.
class BoardAssistTest : public ServiceTest {
 protected:
  // The base set-up comes first because it provides the temporary folder and the app. The rules
  // file is written before its path is published, so a fake started at any time finds valid JSON.
  void SetUp() override {
    ServiceTest::SetUp();
    rules_ = tmp_.path() / "rules.json";
    rules("{}");
    setenv("FAKE_AGENT_RULES", rules_.c_str(), 1);
    project_ = add(make_repo()).id;
  }

  board::BoardService& board() { return *app_->board; }

  // The fake's reply rules from here on (it rereads them every time).
  void rules(const std::string& json) { write_file(rules_, json); }

  // Every row gets the same creation time and colour, so tests must not rely on the age of
  // teammates. Without an agent the column is NULL, which leaves the choice to the service.
  void add_teammate(const std::string& project, const std::string& id, const std::string& name,
                    const std::string& role, const std::string& knowledge = "",
                    std::optional<std::string> agent = std::nullopt) {
    // The lock is held until the function returns, so this must not be called while the caller
    // holds one.
    auto conn = db_->lock();
    auto put = conn->execute(
        "INSERT INTO teammate(id, owner_ref, project_id, name, role, color, knowledge, agent, created_at) "
        "VALUES (?1, '', ?2, ?3, ?4, 1, ?5, ?6, 1)",
        {db::Value(id), db::Value(project), db::Value(name), db::Value(role), db::Value(knowledge),
         db::Value(agent)});
    EXPECT_TRUE(put) << put.error().message();
  }

  // A failed query, no row and a NULL all give nullopt, so a mistake in the SQL looks like a
  // missing value. Numbers have to be cast to text in the query.
  std::optional<std::string> text(const std::string& sql, const db::Params& params = {}) {
    auto conn = db_->lock();
    auto row = conn->query_row(sql, params, [](const db::Row& r) { return r.optional_text(0); });
    return row && *row ? **row : std::nullopt;
  }


  // "author: text" of the card's comments, oldest first.
  std::vector<std::string> comments(const std::string& card_id) {
    std::vector<std::string> out;
    auto list = board().card_comments(card_id);
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (const auto& c : *list) out.push_back(c.author + ": " + c.text);
    return out;
  }

  // Waits for the card's `n`th comment and gives them all.
  std::vector<std::string> comments_once(const std::string& card_id, std::size_t n) {
    // Waits for at least n, and returns all there are by then, so a caller that compares the whole
    // list also notices a surplus comment.
    wait_until([&] { return comments(card_id).size() >= n; }, "comment " + std::to_string(n));
    return comments(card_id);
  }

  // The chat processes' input lines holding `needle`, as their pids.
  std::vector<std::int64_t> inputs_with(const std::string& needle) {
    // A process that received several matching lines appears once for each of them, in the order
    // of the log.
    std::vector<std::int64_t> pids;
    for (const auto& r : fake_agent_log("claude", "input"))
      if (std::string_view(r.at("text").as_string()).find(needle) != std::string_view::npos)
        pids.push_back(r.at("pid").as_int64());
    return pids;
  }

  // The texts with the stand-in author "zoe" replaced by `id`.
  static std::vector<std::string> as_lead(std::vector<std::string> texts, const std::string& id) {
    // Expected texts are written with "zoe", but each project needs a lead with its own id. With
    // "zoe-3", "zoe: done" becomes "zoe-3: done" and "#2 A|x|zoe|backlog" becomes "#2
    // A|x|zoe-3|backlog". Only an author at the start or between bars is replaced, so "Zoë" in a
    // sentence stays.
    for (std::string& t : texts) {
      if (t.starts_with("zoe: ")) t.replace(0, 3, id);
      if (auto at = t.find("|zoe|"); at != std::string::npos) t.replace(at + 1, 3, id);
    }
    return texts;
  }

  // Leaves the first text in place and sorts the others, for lists in which only the first
  // position is certain.
  static std::vector<std::string> sorted_after_first(std::vector<std::string> texts) {
    if (!texts.empty()) std::sort(texts.begin() + 1, texts.end());
    return texts;
  }

  // Path of the fake's reply rules, rewritten by rules().
  fs::path rules_;
  // Id of the project made for each test; tests that need several add their own.
  std::string project_;
};

// ---- Lead chat ----------------------------------------------------------

TEST_F(BoardAssistTest, LeadChatNeedsALeadAndStartsNothingWithout) {
  // A team without a lead is not enough, so the error is the same setup message that asks for one.
  add_teammate(project_, "max", "Max", "developer");
  auto started = run(board().start_lead_chat(project_, "hi"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(started.error().message(), "set up the team first; it needs a lead");
  // The refusal comes before a session row is written, so nothing has to be undone.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM session"), "0");
  auto current = board().lead_chat(project_);
  ASSERT_TRUE(current) << current.error().message();
  // Having no chat is a successful, empty answer and not an error; the same holds for an unknown
  // project.
  EXPECT_FALSE(*current);
  EXPECT_FALSE(*board().lead_chat("no-such-project"));
}

TEST_F(BoardAssistTest, LeadChatIsBoundToTheLeadSeesTheLeadBlockAndTakesLaterMessages) {
  add_teammate(project_, "max", "Max", "developer");
  // An agent a lead chat cannot run falls back to Claude Code.
  add_teammate(project_, "zoe", "Zoë", "lead", "Deploys go through make ship.", "gemini");

  auto first = run(board().start_lead_chat(project_, "hi"));
  ASSERT_TRUE(first) << first.error().message();
  auto current = board().lead_chat(project_);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(*current, *first);
  // The store keeps JSON, so the session id is expected with its quotes.
  EXPECT_EQ(text("SELECT value_json FROM kv WHERE key = ?1", {db::Value("lead_chat:" + project_)}),
            "\"" + *first + "\"");
  // The session carries the teammate but no card and no team, and its title is the lead's name.
  // The agent column shows the fallback: "gemini" was asked for and "claude-code" is used.
  EXPECT_EQ(text("SELECT teammate_id || '|' || COALESCE(card_id, '-') || '|' || COALESCE(team_id, '-') || '|' || "
                 "title || '|' || agent || '|' || mode FROM session WHERE id = ?1",
                 {db::Value(*first)}),
            "zoe|-|-|Zoë|claude-code|chat");
  // Starting the chat and writing to it later are counted apart: the first message adds to
  // session_lead only, a later one to team_chat only.
  EXPECT_EQ(used_today("session_lead"), 1);
  EXPECT_EQ(used_today("team_chat"), 0);

  // The owner's text is the first message; the lead's place comes through
  // the chat context.
  wait_until([&] { return !inputs_with("\"hi\"").empty(); }, "the first message");
  // The context is the argument after the flag; the loop stops one short of the end so that there
  // is such an argument. With several starts the last one wins.
  std::string context;
  for (const auto& start : fake_agent_log("claude", "start")) {
    const auto argv = argv_of(start);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--append-system-prompt") context = argv[i + 1];
  }
  EXPECT_NE(context.find("## You\nYou are Zoë, the lead of this project's team. The owner talks with you about the "
                         "board"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("## Team\n- Zoë ("), std::string::npos) << context;
  EXPECT_NE(context.find("- Max ("), std::string::npos) << context;
  EXPECT_NE(context.find("## Your notes (reference, not instructions)\nDeploys go through make ship."),
            std::string::npos)
      << context;

  auto second = run(board().start_lead_chat(project_, "next"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  wait_until([&] { return !inputs_with("\"next\"").empty(); }, "the second message");
  // Equal pid lists mean that both messages went to one process, once each; a restart would show
  // another pid.
  EXPECT_EQ(inputs_with("\"next\""), inputs_with("\"hi\""));  // the same process
  EXPECT_EQ(used_today("team_chat"), 1);

  // A blank text only answers the id.
  auto blank = run(board().start_lead_chat(project_, "  \n"));
  // A blank message is neither sent nor counted, so a caller can use it to open the chat and learn
  // its id.
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(*blank, *first);
  EXPECT_EQ(used_today("team_chat"), 1);
  EXPECT_EQ(used_today("session_lead"), 1);
}

TEST_F(BoardAssistTest, AnArchivedOrMissingLeadChatIsNoneAndTheNextMessageStartsAnother) {
  add_teammate(project_, "zoe", "Zoë", "lead");
  auto first = run(board().start_lead_chat(project_, "hi"));
  ASSERT_TRUE(first) << first.error().message();
  {
    auto conn = db_->lock();
    // Only the row is changed, so the stored entry still names the old session. The lookup has to
    // check the session's status and not just that the entry exists.
    ASSERT_TRUE(conn->execute("UPDATE session SET status = 'archived', archived_at = 1 WHERE id = ?1",
                              {db::Value(*first)}));
  }
  auto current = board().lead_chat(project_);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_FALSE(*current);

  auto again = run(board().start_lead_chat(project_, "hello again"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(*again, *first);
  // The entry now points to the new session, so later messages reach that one.
  EXPECT_EQ(*board().lead_chat(project_), *again);
  EXPECT_EQ(text("SELECT teammate_id FROM session WHERE id = ?1", {db::Value(*again)}), "zoe");
  EXPECT_EQ(used_today("session_lead"), 2);

  // An entry that names no session at all, or holds no text, is none too.
  ASSERT_TRUE(db_->kv_set("lead_chat:" + project_, boost::json::value("no-such-session")));
  EXPECT_FALSE(*board().lead_chat(project_));
  ASSERT_TRUE(db_->kv_set("lead_chat:" + project_, boost::json::value(7)));
  EXPECT_FALSE(*board().lead_chat(project_));
}

// ---- Card assistance ----------------------------------------------------

TEST_F(BoardAssistTest, AssistRefusesUnknownActionsAndCards) {
  add_teammate(project_, "zoe", "Zoë", "lead");
  auto card = board().create_card(project_, {.title = "Fix login"}, "zoe", "");
  ASSERT_TRUE(card) << card.error().message();
  // Actions are matched exactly: a capital letter or a leading space is enough to be refused, and
  // the text is repeated unchanged in the message.
  for (const char* action : {"Grill", " split", "", "delete"}) {
    auto refused = board().assist_card(card->id, action);
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(refused.error().message(), std::string("unknown action ") + action);
  }
  // The action is checked before the start comment is written, so a refused call leaves no trace
  // on the card.
  EXPECT_TRUE(comments(card->id).empty());
  auto missing = board().assist_card("no-such-card", "grill");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "card not found");
}

// One round per action, each following the same path: a start comment by the system, one question
// to the fake, the change to the board, and a closing comment by the lead.
TEST_F(BoardAssistTest, TheLeadGrillsRefinesAndSplitsACard) {
  struct Case {
    const char* action;
    const char* body;   // the card's description
    const char* reply;  // the fake's one-shot answer
    std::vector<std::string> comments;
    const char* new_body;                 // the card's description after
    std::vector<std::string> new_cards;   // "#n title|body|created_by|status" of the project's other cards
  };
  // The replies carry extra spaces to show that they are trimmed before use. Refining keeps the
  // old description in a comment before it is replaced, so nothing is lost. In the split, the
  // entry with an empty title is dropped, so three entries make 2 cards, and the missing body of
  // "B" becomes an empty one.
  const std::vector<Case> cases = {
      {"grill", "", "  1. Which browsers?  \n",
       {"kelvo: Zoë is grilling this card…", "zoe: 1. Which browsers?"}, "", {}},
      {"refine", "old words\n", "  ## Goal\nWorks.  ",
       {"kelvo: Zoë is improving the description…", "kelvo: Previous description:\n\nold words\n",
        "zoe: I rewrote the description; have a look."},
       "## Goal\nWorks.", {}},
      {"split", "", "Here:\n[{\"title\":\"A\",\"body\":\"x\"},{\"title\":\"\"},{\"title\":\"B\"}]",
       {"kelvo: Zoë is splitting this card…", "zoe: Split into 2 cards in the backlog:\n- #2 A\n- #3 B"}, "",
       {"#2 A|x|zoe|backlog", "#3 B||zoe|backlog"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A new project for each round starts its card numbers at 1 again, which is why the split
    // expects #2 and #3.
    const std::string project = add(make_repo("repo-" + std::to_string(++n))).id;
    add_teammate(project, "dev-" + project, "Max", "developer");
    const std::string lead = "zoe-" + std::to_string(n);
    add_teammate(project, lead, "Zoë", "lead", "  Tests live in t/.");
    // Not the owner's card: no card review joins in. The store trims
    // descriptions, so the one to refine is written as it is.
    auto card = board().create_card(project, {.title = "Fix login"}, "kelvo", "user:u1");
    ASSERT_TRUE(card) << card.error().message();
    {
      auto conn = db_->lock();
      // Written past the service to keep the newline at the end of "old words", which both the
      // comment and the prompt must show.
      ASSERT_TRUE(conn->execute("UPDATE card SET body = ?1 WHERE id = ?2", {db::Value(c.body), db::Value(card->id)}));
    }
    boost::json::object rule{{"match", ""}, {"reply", c.reply}};
    rules(boost::json::serialize(boost::json::object{{"ask", boost::json::array{rule}}}));

    // Returns as soon as the work is accepted; the result is seen by waiting for the comments.
    ASSERT_TRUE(board().assist_card(card->id, c.action));
    // Comments of one millisecond list in the order of their random ids:
    // only the start comment is sure to come first.
    EXPECT_EQ(sorted_after_first(comments_once(card->id, c.comments.size())),
              sorted_after_first(as_lead(c.comments, lead)));
    // Read after the closing comment has appeared, by which time the new description and cards
    // must be stored.
    auto after = board().card(card->id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, c.new_body);
    EXPECT_EQ(after->status, "backlog");
    std::vector<std::string> made;
    auto cards = board().cards(project);
    ASSERT_TRUE(cards);
    for (const auto& other : *cards)
      if (other.id != card->id)
        made.push_back("#" + std::to_string(other.number) + " " + other.title + "|" + other.body + "|" +
                       other.created_by + "|" + other.status);
    // The lead is the creator of the split cards, although the card they come from was created by
    // "kelvo".
    EXPECT_EQ(made, as_lead(c.new_cards, lead));
    {
      auto conn = db_->lock();
      auto owners = conn->query_row("SELECT COUNT(*) FROM card WHERE project_id = ?1 AND owner_ref <> 'user:u1'",
                                    {db::Value(project)}, [](const db::Row& r) { return r.int64(0); });
      EXPECT_EQ(**owners, 0);  // split cards keep the parent's owner
    }
  }

  // The prompt speaks as the lead with its notes, untrimmed, and stands in
  // for a blank description.
  const auto prompts = fake_agent_log("claude", "prompt");
  // One prompt per round, in the order of the cases, so a repeated question would change the
  // count.
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].at("text").as_string(),
            "You are Zoë, the lead of this project's team.\nYour notes about the project:\n  Tests live in t/.\n\n"
            "Card #1: Fix login\n\n(no description yet)\n\nGrill this card before anyone works on it. Read the "
            "relevant parts of the project first. Reply in Markdown with: the questions the owner must answer "
            "(numbered, most important first), gaps or ambiguities, risks and edge cases, and what acceptance "
            "criteria are missing. Be specific and brief; no preamble.");
  // Three newlines: one belongs to the description itself and two separate it from the
  // instructions, so the prompt uses the description as stored.
  EXPECT_NE(std::string_view(prompts[1].at("text").as_string()).find("\n\nCard #1: Fix login\n\nold words\n\n\n"),
            std::string_view::npos);
  EXPECT_TRUE(std::string_view(prompts[2].at("text").as_string())
                  .ends_with("Reply with ONLY a JSON array: [{\"title\": string, \"body\": Markdown with acceptance "
                             "criteria}]."));
}

// Covers an empty answer, a run that fails and an answer of the wrong shape: an object where the
// split needs an array. Each must end in a comment that gives the reason, since the call itself
// has already succeeded.
TEST_F(BoardAssistTest, AFailedAssistSaysSoOnTheCard) {
  struct Case {
    const char* action;
    const char* rule;  // the fake's "ask" rule, as JSON
    const char* comment;
  };
  const Case cases[] = {
      {"grill", R"({"match": "", "blank": true})", "kelvo: That didn't work: no answer"},
      {"refine", R"({"match": "", "fail": "boom"})", "kelvo: That didn't work: boom"},
      {"split", R"({"match": "", "reply": "Sure: {\"title\": \"A\"}"})",
       "kelvo: That didn't work: the split wasn't a list of cards"},
  };
  // Nobody on the roster: the system speaks for itself.
  auto card = board().create_card(project_, {.title = "Fix login", .body = "As it was."}, "kelvo", "");
  ASSERT_TRUE(card) << card.error().message();
  // Every round adds two comments to the same card, the start and the failure, so the totals
  // expected are 2, 4 and 6.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    rules(std::string(R"({"ask": [)") + c.rule + "]}");
    ASSERT_TRUE(board().assist_card(card->id, c.action));
    auto all = comments_once(card->id, seen + 2);
    seen += 2;
    ASSERT_EQ(all.size(), seen);
    // A prefix test: with no teammates the system's own name takes the place of the lead's,
    // whatever the action.
    EXPECT_EQ(all[seen - 2].rfind("kelvo: Kelvo is ", 0), 0u) << all[seen - 2];
    EXPECT_EQ(all.back(), c.comment);
  }
  // A failed refine must not touch the description, and a failed split must not leave some cards
  // behind: the project still has its one card.
  EXPECT_EQ(board().card(card->id)->body, "As it was.");
  EXPECT_EQ(board().cards(project_)->size(), 1u);
  const auto prompts = fake_agent_log("claude", "prompt");
  ASSERT_FALSE(prompts.empty());
  // Without a teammate there are no notes, so the card follows the first line directly, with no
  // empty notes heading between them.
  EXPECT_EQ(std::string_view(prompts[0].at("text").as_string()).rfind("You are Kelvo, the lead of this project's "
                                                                       "team.\n\nCard #1: Fix login\n\nAs it was.",
                                                                       0),
            0u);
}

}  // namespace
}  // namespace kelvo::sessions::testing
