/*
 * Feeds literal JSON to parse_pr_view and checks the fields, the summary word and the errors that
 * come back. Where member names and nulls matter, the result is written back to JSON and compared
 * as text. One test also captures the log, since a state that is dropped must leave a trace there.
 */
#include "core/changes/publish/pr_view.h"

#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "json/codec.h"

namespace kelvo::changes {
namespace {

// Wraps a rollup in an otherwise minimal object. On a parse failure it gives an empty word, which
// matches no expected summary, instead of reading a result that is not there.
std::string summary_of(std::string_view rollup) {
  auto r = parse_pr_view(R"({"url":"u","statusCheckRollup":)" + std::string(rollup) + "}");
  EXPECT_TRUE(r) << rollup;
  return r ? r->checks_summary : "";
}

TEST(ParsePrView, ReadsTopLevelFields) {
  auto r = parse_pr_view(
      "{\"url\":\"https://h/pull/3\",\"state\":\"OPEN\",\"isDraft\":true,\"statusCheckRollup\":[]}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(*r),
            R"({"url":"https://h/pull/3","state":"OPEN","is_draft":true,"checks_summary":"none","checks":[]})");
}

TEST(ParsePrView, DefaultsForMissingOrMistypedMembers) {
  // Valid JSON of the wrong shape is not an error: a top level that is no object and members of
  // the wrong type all end in the same defaults.
  for (const char* text : {"[]", "42", "\"x\"", "{}", R"({"url":1,"state":null,"isDraft":"true"})",
                           R"({"statusCheckRollup":null})"}) {
    auto r = parse_pr_view(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->url, "");
    EXPECT_EQ(r->state, "");
    EXPECT_FALSE(r->is_draft);
    EXPECT_TRUE(r->checks.empty());
    EXPECT_EQ(r->checks_summary, "none") << text;
  }
}

// Clients are promised one of the code host's three words, or nothing.
TEST(ParsePrView, AStateOfAnotherWordIsNotPassedOn) {
  // The match is exact, so lower case and even one trailing space make a word unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"OPEN", "OPEN"}, {"CLOSED", "CLOSED"}, {"MERGED", "MERGED"},
      {"open", ""},     {"DRAFT", ""},        {"MERGED ", ""},
  };
  for (const auto& [given, shown] : cases) {
    // Made anew for each word, so the count below belongs to that word alone.
    log::Capture logs;
    auto r = parse_pr_view(std::string(R"({"state":")") + given + R"("})");
    ASSERT_TRUE(r) << given;
    EXPECT_EQ(r->state, shown) << given;
    // Each word put aside is told once, with what it was.
    const auto told = logs.with_message("unknown pull request state; shown as not known");
    // `*shown` is the first character of the expected state: zero for an empty string, which means
    // the word was dropped and one message is due.
    ASSERT_EQ(told.size(), *shown ? 0u : 1u) << given;
    if (!told.empty()) EXPECT_EQ(told[0].field("state"), given);
  }
}

TEST(ParsePrView, SummaryPrecedence) {
  // Covers the order failing, pending, passing, with the deciding check placed after others. A
  // null or empty conclusion is pending, a `state` is used like a conclusion, lower-case "failure"
  // is not a failing word, and an element that is no object counts as pending.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"name":"a","status":"COMPLETED","conclusion":"SUCCESS"}])", "passing"},
      {R"([{"conclusion":"SUCCESS"},{"conclusion":""}])", "pending"},
      {R"([{"conclusion":"SUCCESS"},{"conclusion":""},{"conclusion":"TIMED_OUT"}])", "failing"},
      {R"([{"conclusion":null},{"conclusion":"ERROR"}])", "failing"},
      {R"([{"context":"ci","state":"PENDING"}])", "pending"},
      {R"([{"context":"ci","state":"ERROR"}])", "failing"},
      {R"([{"context":"ci","state":"SUCCESS"}])", "passing"},
      {R"([{"conclusion":"failure"}])", "passing"},
      {R"([{"conclusion":"NEUTRAL"},{"conclusion":"SKIPPED"}])", "passing"},
      {R"([7])", "pending"},
  };
  for (const auto& [rollup, expected] : cases) EXPECT_EQ(summary_of(rollup), expected) << rollup;
}

TEST(ParsePrView, CheckFieldsFromBothShapes) {
  // The first element has both addresses and `detailsUrl` wins. The second takes its name,
  // conclusion and address from the fallback members. The third shows that empty strings count as
  // present: name and url stay empty, and the empty conclusion keeps SUCCESS from being used. The
  // last gets the defaults.
  auto r = parse_pr_view(R"({"statusCheckRollup":[
    {"name":"build","status":"IN_PROGRESS","conclusion":"","detailsUrl":"https://d","targetUrl":"https://t"},
    {"context":"ci/legacy","state":"PENDING","targetUrl":"https://t"},
    {"name":"","conclusion":"","state":"SUCCESS","detailsUrl":""},
    {}
  ]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(r->checks),
            R"([{"name":"build","status":"IN_PROGRESS","conclusion":null,"url":"https://d"},)"
            R"({"name":"ci/legacy","status":"COMPLETED","conclusion":"PENDING","url":"https://t"},)"
            R"({"name":"","status":"COMPLETED","conclusion":null,"url":""},)"
            R"({"name":"check","status":"","conclusion":null,"url":null}])");
}

TEST(ParsePrView, RefusesTextThatIsNotOneJsonValue) {
  for (const char* text : {"", "no pull requests found", "{} {}", "{\"url\":"}) {
    auto r = parse_pr_view(text);
    ASSERT_FALSE(r) << text;
    // The message must carry the reader's position, not just say that parsing failed.
    EXPECT_NE(r.error().message().find("line"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kelvo::changes
